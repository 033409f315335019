#include "store/entry.h"

#include <nlohmann/json.hpp>

namespace mwk::store {
namespace {

constexpr char kPreviousStandIn[] = "previousStandIn";
constexpr char kPreviousUntil[] = "previousUntil";

// Reads the members of one top-level JSON object into an Entry without building a document:
// the guard decodes an entry on every request. Later duplicates of a key win, as in a
// document reader; members nested deeper than the top level are skipped. It only notes that
// a policy member or a previous key is present: decodeEntry reads those from a document.
class EntryReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool sawPolicy() const { return sawPolicy_; }

  std::optional<Entry> result() {
    if (!complete_) return std::nullopt;
    for (const Field& field : fields_) {
      if (field.state != State::kGood) return std::nullopt;
    }
    if (paused_.state == State::kBad) return std::nullopt;
    return std::move(entry_);
  }

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool value) override {
    if (topLevel() && current_ == &paused_) entry_.paused = value;
    return scalar(Kind::kBoolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Kind::kOther); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::kOther); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther); }
  bool string(string_t& value) override {
    if (topLevel() && current_ != nullptr && current_ != &paused_)
      *current_->target = std::move(value);
    return scalar(Kind::kString);
  }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }
  bool start_object(std::size_t) override {
    if (depth_ > 0) scalar(Kind::kOther);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_ = nullptr;
    for (Field& field : fields_) {
      if (name == field.name) current_ = &field;
    }
    if (name == paused_.name) current_ = &paused_;
    if (!sawPolicy_ && current_ == nullptr) sawPolicy_ = isPolicyMember(name);
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) complete_ = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // The stored form is an object.
    scalar(Kind::kOther);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    complete_ = false;
    return false;
  }

 private:
  enum class Kind { kNull, kBoolean, kString, kOther };
  enum class State { kMissing, kGood, kBad };
  struct Field {
    const char* name;
    std::string* target;
    State state = State::kMissing;
  };

  static bool isPolicyMember(const std::string& name) {
    return name == kExpiresAt || name == kMethods || name == kPaths || name == kRateLimit ||
           name == kCountries || name == kPreviousStandIn || name == kPreviousUntil;
  }
  bool topLevel() const { return depth_ == 1; }
  // Judges the value of the current top-level member; a bare scalar is not an entry.
  bool scalar(Kind kind) {
    if (depth_ == 0) return false;
    if (!topLevel() || current_ == nullptr) return true;
    if (current_ == &paused_) {
      if (kind == Kind::kNull) entry_.paused.reset();
      current_->state = kind == Kind::kNull || kind == Kind::kBoolean ? State::kGood : State::kBad;
    } else {
      current_->state = kind == Kind::kString ? State::kGood : State::kBad;
    }
    current_ = nullptr;
    return true;
  }

  Entry entry_;
  Field fields_[5] = {{"label", &entry_.label},
                      {"standIn", &entry_.standIn},
                      {"scheme", &entry_.scheme},
                      {"real", &entry_.real},
                      {"dest", &entry_.dest}};
  Field paused_{"paused", nullptr};
  Field* current_ = nullptr;  // The top-level member whose value comes next.
  int depth_ = 0;
  bool complete_ = false;
  bool sawPolicy_ = false;
};

// The policy and the previous key, read from the whole document.
bool readPolicyMembers(std::string_view bytes, Entry& entry) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded() || !readPolicy(document, entry.policy) ||
      !readOptionalInteger(document, kPreviousUntil, entry.previousUntil)) {
    return false;
  }
  auto previous = document.find(kPreviousStandIn);
  if (previous == document.end() || previous->is_null()) return true;
  if (!previous->is_string()) return false;
  entry.previousStandIn = previous->get<std::string>();
  return true;
}

}  // namespace

bool isKnownScheme(std::string_view scheme) {
  return scheme == scheme::kBearer || scheme == scheme::kBasic || scheme == scheme::kRaw;
}

std::string encodeEntry(const Entry& entry) {
  nlohmann::json json = {
      {"label", entry.label}, {"standIn", entry.standIn}, {"scheme", entry.scheme},
      {"real", entry.real},   {"dest", entry.dest},
  };
  if (entry.paused) json["paused"] = *entry.paused;
  writePolicy(entry.policy, json);
  if (entry.previousStandIn) json[kPreviousStandIn] = *entry.previousStandIn;
  if (entry.previousUntil) json[kPreviousUntil] = *entry.previousUntil;
  // Texts that are not valid UTF-8 are written with replacement characters instead of throwing.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Entry> decodeEntry(std::string_view bytes) {
  EntryReader reader;
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader)) return std::nullopt;
  std::optional<Entry> entry = reader.result();
  if (entry && reader.sawPolicy() && !readPolicyMembers(bytes, *entry)) return std::nullopt;
  return entry;
}

}  // namespace mwk::store
