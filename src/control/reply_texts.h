#pragma once
// The failure texts that more than one control command replies with, kept in one place so that
// the commands cannot drift apart.
namespace mwk::control {

inline constexpr char kConnectFirst[] = "connect to Cloudflare first";
inline constexpr char kNoConnection[] = "no connection with that key id";
inline constexpr char kCouldNotSave[] = "could not save to the keychain";
inline constexpr char kUnknownScheme[] = "the scheme must be bearer, basic or raw";
inline constexpr char kBasicNeedsColon[] =
    "a basic credential must be a user name and a password joined by a colon";

}  // namespace mwk::control
