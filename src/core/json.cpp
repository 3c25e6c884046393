#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <optional>
#include <unordered_map>
#include <vector>

namespace core {
namespace {

// The reader's reason for refusing a document, without the excerpt of the input nlohmann appends
// ("; last read: '...'"): the input may be a token answer, and its bytes must not reach an error
// text. The byte offset takes the excerpt's place.
std::string refusal_text(const std::string& what, const std::string& last_token, std::size_t position) {
  std::string reason = what;
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
  if (const auto colon = reason.find(": ", reason.find("parse error")); colon != std::string::npos) {
    reason.erase(0, colon + 2);
  }
  const std::string excerpt = "; last read: '" + last_token + "'";
  if (const auto at = reason.find(excerpt); at != std::string::npos) {
    reason.erase(at, excerpt.size());
  } else if (const auto cut = reason.find("; last read:"); cut != std::string::npos) {
    reason.erase(cut);
  }
  return reason + " at byte " + std::to_string(position);
}

// Builds an ordered document from SAX events. A member given twice is refused, or (lenient)
// replaces the earlier value in its place. Each open object keeps a hash index of its member
// names, so a member costs the same whether it is the first or the 80,000th; members are appended
// directly (the ordered map's own insert, and nlohmann's DOM parser for it, search linearly).
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(bool last_duplicate_wins) : last_duplicate_wins_(last_duplicate_wins) {}

  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Open& object = stack_.back();
    const auto [at, added] = object.names.emplace(k, object.container->size());
    if (!added && !last_duplicate_wins_) {
      error = "duplicate member '" + k + "'";
      return false;
    }
    pending_index_ = added ? std::nullopt : std::optional<std::size_t>(at->second);
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    error = refusal_text(ex.what(), last_token, position);
    return false;
  }

 private:
  struct Open {
    Json* container;
    std::unordered_map<std::string, std::size_t> names;  // objects only: name -> position
  };
  bool last_duplicate_wins_;
  std::vector<Open> stack_;
  std::string pending_key_;
  std::optional<std::size_t> pending_index_;  // the earlier member the pending value replaces

  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back().container;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    if (pending_index_) {
      Json& earlier = members[*pending_index_].second;
      earlier = std::move(value);
      return &earlier;
    }
    // A new name (key() looked it up), so it is appended without a search.
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    stack_.push_back(Open{place(std::move(container)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

namespace {

Result<Json, std::string> parse_with(std::string_view text, bool last_duplicate_wins) {
  StrictBuilder builder(last_duplicate_wins);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

}  // namespace

Result<Json, std::string> parse_json_strict(std::string_view text) { return parse_with(text, false); }

Result<Json, std::string> parse_json(std::string_view text) { return parse_with(text, true); }

std::string to_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The double nearest to the float's shortest round-trip decimal: written by the JSON writer, it
// shows exactly those digits.
double f32_as_double(float value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, ec == std::errc() ? end : buf, d);
  return d;
}

}  // namespace

Json json_f32(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(f32_as_double(value));
}

std::string json_string_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace core
