/*
 * Implements the operator commands that back up, check and re-key the secret store. storeCommand
 * finds the command in a table, answers requests for help, validates the arguments and only then
 * calls backup, check or rekey, so a malformed command line is turned away before the store is
 * opened. Each of these reports to one stream and its failures to the other, and returns the exit
 * status. Only rekey takes the store lock, and exclusively, since it must not run beside the
 * service.
 */
#include "tools/store_tools.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>

#include "cloudflare/tunnel_records.h"
#include "core/note.h"
#include "core/unicode_text.h"
#include "platform/store_lock.h"
#include "store/bearer_key.h"
#include "store/entry.h"
#include "store/store.h"

namespace mwk::tools {
namespace {

using platform::SecretStoreLocation;
using platform::SqliteSecretStore;

// The help text and the header promise these numbers to callers, so they have to change together.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kStoreHelp[] =
    "\n"
    "Tools for the secret store that the service uses: the database named by MWK_KEYCHAIN\n"
    "(default ~/.local/share/moonwicket/keychain.db) and its key (MWK_KEYCHAIN_KEY, the\n"
    "systemd credential mwk-keychain-key, or the database path + \".key\").\n"
    "\n"
    "  backup DEST   copy the store into DEST, a new file, while the service runs\n"
    "  check         check the store and every record in it\n"
    "  rekey         seal every record under a new key, with the service stopped\n"
    "\n"
    "\"mwk-service store COMMAND --help\" tells more. Exit status: 0 done, 1 failed, 2 usage.\n";

constexpr char kBackupUsage[] = "usage: mwk-service store backup DEST";
constexpr char kBackupHelp[] =
    "\n"
    "Copies the secret store into DEST through SQLite's online backup: one consistent state,\n"
    "taken while the service runs and writes. DEST must not exist; it is made with mode 0600\n"
    "and synced to disk. The records in the copy are sealed and the key is not in it: keep the\n"
    "key apart from the copy, and both to restore it.\n";

constexpr char kCheckUsage[] = "usage: mwk-service store check";
constexpr char kCheckHelp[] =
    "\n"
    "Checks the secret store: SQLite's integrity check, then every item must open with the\n"
    "key and every connection, tunnel and Cloudflare token record must read. Prints the counts\n"
    "and each item that fails, by account, never a secret. Safe while the service runs. Exit\n"
    "status 1 when anything is wrong.\n";

constexpr char kRekeyUsage[] = "usage: mwk-service store rekey [--new-key PATH]";
constexpr char kRekeyHelp[] =
    "\n"
    "Makes a new key, seals every item under it in one transaction, then puts it in place of\n"
    "the key file (a new file, synced, renamed over the old one). A crash at any point leaves a\n"
    "store that opens with the old key or the new one, and the next use of the store finishes\n"
    "or undoes the change. Refused while the service runs: stop it first.\n"
    "\n"
    "When the key comes from MWK_KEYCHAIN_KEY or a systemd credential, this tool does not\n"
    "replace it: give --new-key PATH, a new file (mode 0600) for the new key, and put that key\n"
    "in place of the old one yourself before the service starts again.\n";

// "1 item", "2 items".
std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Tests the shape only, length and alphabet; whether a record exists or decodes is for the caller
// to find out.
bool isKeyId(std::string_view account) {
  return account.size() == store::kKeyIdLength &&
         account.find_first_not_of(store::kGuardAlphabetID) == std::string_view::npos;
}

// Whether the bytes stored under `account` of the service read as the record that account
// names: a connection under its key id, the Cloudflare token, a tunnel record.
bool readsAsRecord(const std::string& account, const std::string& data) {
  // An empty token or one that is not valid UTF-8 counts as unreadable.
  if (account == cloudflare::kTokenAccount) return !data.empty() && core::isValidUtf8(data);
  if (account.starts_with(cloudflare::kTunnelAccountPrefix)) {
    return cloudflare::decodeTunnelRecord(data).has_value();
  }
  // An account of no known shape is a fault whatever its bytes are, so a stray item under the
  // service name makes the check fail.
  if (!isKeyId(account)) return false;
  const auto entry = store::decodeEntry(data);
  // The guard finds a connection by the key id inside its stand-in key.
  return entry && entry->standIn.size() == store::kKeyLength &&
         entry->standIn.starts_with(store::kKeyPrefix) &&
         entry->standIn.substr(store::kKeyPrefix.size(), store::kKeyIdLength) == account;
}

// Leaves the copying to SqliteSecretStore::backup and turns its result into a report. Nothing is
// written to `out` on failure, so a "copied" line there means that the copy was made. The success
// report also names the key's path, because the copy is of no use without that key.
int backup(const std::string& destination, const SecretStoreLocation& location,
           platform::RandomSource& random, std::ostream& out, std::ostream& err) {
  SqliteSecretStore store(location, random);
  const platform::SecretStoreMaintenance done = store.backup(destination);
  if (done.failure) {
    err << core::escapeForLine("could not back up the store: " + *done.failure) << "\n";
    return kFailed;
  }
  out << core::escapeForLine("copied " + counted(done.items, "item") + " to " + destination) << "\n"
      << core::escapeForLine("the key is not in the copy: it is " + location.keyPath +
                             "; keep it apart from the copy, which opens only with it")
      << "\n";
  return kDone;
}

// Inspects the store once, then prints the verdicts and sorts every item into counts and faults.
// It goes on past a bad item, so one run names them all.
int check(const SecretStoreLocation& location, platform::RandomSource& random, std::ostream& out,
          std::ostream& err) {
  SqliteSecretStore store(location, random);
  const platform::SecretStoreInspection seen = store.inspect();
  // Account and service names come out of the store, so each line passes through escapeForLine;
  // the newline is added afterwards.
  const auto line = [&out](const std::string& text) { out << core::escapeForLine(text) << "\n"; };
  // Dereferences seen.failure, so call it only where a failure is known to be set.
  const auto failed = [&err, &seen] {
    err << core::escapeForLine("could not check the store: " + *seen.failure) << "\n";
    return kFailed;
  };
  // With no integrity verdict there is nothing to report, as when the store does not exist: only
  // the error is printed. A failure that comes with verdicts is handled further down, after they
  // have been printed.
  if (seen.failure && seen.integrity.empty()) return failed();
  line("store: " + location.databasePath);
  line("key: " + location.keyPath + (seen.keyRead ? "" : " (cannot be read)"));
  for (const std::string& verdict : seen.integrity) line("integrity: " + verdict);
  // The items could not be read: the integrity check says why.
  if (seen.failure) return failed();

  std::size_t connections = 0, tunnels = 0, others = 0;
  bool token = false;
  std::vector<std::string> unopened, unread;
  for (const auto& item : seen.items) {
    const bool ours = item.service == store::kKeychainService;
    // The service is added for foreign items, since the account alone could be taken for one of
    // our own.
    const std::string name = ours ? item.account : item.account + " (service " + item.service + ")";
    others += ours ? 0 : 1;
    // Whether an item opens is checked for every service, but whether it reads only for ours, as
    // the format of foreign records is unknown here. An item that fails either test is left out of
    // the connection, tunnel and token counts; a foreign one is still counted in `others`.
    if (!item.data) {
      unopened.push_back(name);
    } else if (ours && !readsAsRecord(item.account, *item.data)) {
      unread.push_back(name);
    } else if (ours) {
      // readsAsRecord has accepted the item by now, so the account's shape is enough to tell its
      // kind.
      connections += isKeyId(item.account) ? 1 : 0;
      tunnels += item.account.starts_with(cloudflare::kTunnelAccountPrefix) ? 1 : 0;
      token = token || item.account == cloudflare::kTokenAccount;
    }
  }
  line("connections: " + std::to_string(connections));
  line("tunnels: " + std::to_string(tunnels));
  line(std::string("cloudflare token: ") + (token ? "present" : "absent"));
  if (others > 0) line("items of other services: " + std::to_string(others));
  line("items that do not open: " + std::to_string(unopened.size()));
  line("records that do not read: " + std::to_string(unread.size()));
  for (const std::string& name : unopened) line("does not open: " + name);
  for (const std::string& name : unread) line("does not read: " + name);
  // The integrity check passes only as the single line "ok"; any other or additional line is a
  // fault. Foreign items that do not open count against the store too.
  const bool sound =
      seen.integrity == std::vector<std::string>{"ok"} && unopened.empty() && unread.empty();
  if (!sound) err << "the store has faults: see above\n";
  return sound ? kDone : kFailed;
}

// Checks that the option fits where the key comes from, takes the lock, then lets changeKey do the
// work. Both mismatches return the usage status before the lock is tried.
int rekey(const std::optional<std::string>& newKey, const SecretStoreLocation& location,
          platform::RandomSource& random, std::ostream& out, std::ostream& err) {
  const auto failed = [&err](const std::string& reason) {
    err << core::escapeForLine("could not change the store's key: " + reason) << "\n";
    return kFailed;
  };
  // createKey set means that the store owns its key file and can replace it; otherwise the key is
  // supplied from outside. After this test and the next one, newKey is present exactly when
  // createKey is false.
  if (!location.createKey && !newKey) {
    err << core::escapeForLine("the key comes from " + location.keyPath +
                               ", which this tool does not replace: give --new-key PATH")
        << "\n";
    return kUsage;
  }
  if (location.createKey && newKey) {
    err << core::escapeForLine(
               "--new-key is only for a key given by MWK_KEYCHAIN_KEY or a "
               "systemd credential; the store's own key file is " +
               location.keyPath)
        << "\n";
    return kUsage;
  }
  // A local that lives until the function returns, so the exclusive hold covers the whole of
  // changeKey. Narrowing its scope would let the service start in the middle of the change.
  platform::StoreLock lock(location.databasePath);
  // Does not wait: a running service could hold its lock indefinitely, so the operator is told at
  // once to stop it.
  switch (lock.lock(platform::StoreLock::Mode::kExclusive, /*wait=*/false)) {
    case platform::StoreLock::State::kHeld:
      break;
    case platform::StoreLock::State::kBusy:
      return failed("the service is using the store; stop it first");
    case platform::StoreLock::State::kFailed:
      return failed(lock.failure());
  }
  const platform::SecretStoreMaintenance done =
      SqliteSecretStore::changeKey(location, random, newKey.value_or(""));
  if (done.failure) return failed(*done.failure);
  out << "sealed " << counted(done.items, "item") << " under a new key\n";
  // With a supplied key the work is only half done: the operator still has to install the new key,
  // or the service will start with one that opens nothing.
  if (newKey) {
    out << core::escapeForLine("the new key is in " + *newKey +
                               ", and the store opens only with it now: put it in place of " +
                               location.keyPath + " before the service starts again")
        << "\n";
  } else {
    out << core::escapeForLine("the new key is in " + location.keyPath +
                               "; copies of the old key open nothing any more")
        << "\n";
  }
  return kDone;
}

// Looks at every argument, not just the first, so help is also found after an otherwise complete
// command.
bool asksForHelp(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace

int storeCommand(const std::vector<std::string>& arguments, const SecretStoreLocation& location,
                 platform::RandomSource& random, std::ostream& out, std::ostream& err) {
  const std::string command = arguments.empty() ? "" : arguments.front();
  // With no arguments the offset must be 0, because begin() + 1 would step past the end of an
  // empty vector.
  const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1),
                                      arguments.end());
  struct Command {
    std::string_view name;
    const char* usage;
    const char* help;
  };
  // The two help flags are entries themselves, so that they survive the lookup below and get the
  // general usage and help text.
  static constexpr Command kCommands[] = {
      {"backup", kBackupUsage, kBackupHelp}, {"check", kCheckUsage, kCheckHelp},
      {"rekey", kRekeyUsage, kRekeyHelp},    {"--help", kStoreUsage, kStoreHelp},
      {"-h", kStoreUsage, kStoreHelp},
  };
  const auto* help = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&command](const Command& c) { return c.name == command; });
  if (help == std::end(kCommands)) {
    err << kStoreUsage << "\n";
    return kUsage;
  }
  // Comes after the lookup and before the arguments are validated: "rekey --new-key k --help"
  // prints help with status 0, while "restore --help" is an unknown command with status 2.
  if (asksForHelp(arguments)) {
    out << help->usage << "\n" << help->help;
    return kDone;
  }
  const auto usage = [&] {
    err << help->usage << "\n";
    return kUsage;
  };
  if (command == "backup") {
    // A leading "-" is refused so that a mistyped option such as "--force" does not become the
    // name of the copy; a file really called that can be given as "./--force".
    if (rest.size() != 1 || rest[0].empty() || rest[0].starts_with("-")) return usage();
    return backup(rest[0], location, random, out, err);
  }
  if (command == "check") {
    if (!rest.empty()) return usage();
    return check(location, random, out, err);
  }
  // Only rekey gets this far: backup and check have returned, and "--help" and "-h" were answered
  // by asksForHelp.
  std::optional<std::string> newKey;
  if (!rest.empty()) {
    // Either no arguments or exactly the option and its path; a bare "new.key" or an option
    // without a path is a usage error.
    if (rest.size() != 2 || rest[0] != "--new-key" || rest[1].empty()) return usage();
    newKey = rest[1];
  }
  return rekey(newKey, location, random, out, err);
}

}  // namespace mwk::tools
