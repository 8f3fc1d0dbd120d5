#include "base/json_members.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

class TopLevelReader final : public nlohmann::json_sax<json> {
 public:
  explicit TopLevelReader(const std::function<void(const JsonMember&)>& onMember) : onMember_(onMember) {}

  JsonDocument document() const { return document_; }

  bool null() override { return value(JsonKind::Null); }
  bool boolean(bool b) override { return value(JsonKind::Boolean, b); }
  bool number_integer(number_integer_t) override { return value(JsonKind::Number); }
  bool number_unsigned(number_unsigned_t) override { return value(JsonKind::Number); }
  bool number_float(number_float_t, const string_t&) override { return value(JsonKind::Number); }
  bool string(string_t& s) override { return value(JsonKind::String, false, s); }
  bool binary(binary_t&) override { return value(JsonKind::Null); }

  bool start_object(std::size_t) override { return open(JsonKind::Object); }
  bool start_array(std::size_t) override { return open(JsonKind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    document_ = JsonDocument::Invalid;
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool value(JsonKind kind, bool b = false, std::string_view text = {}) {
    if (depth_ == 0) {
      document_ = kind == JsonKind::Null ? JsonDocument::Null : JsonDocument::OtherValue;
    } else if (depth_ == 1 && inObject_) {
      onMember_(JsonMember{key_, kind, b, text});
    }
    return true;
  }

  bool open(JsonKind kind) {
    if (depth_ == 0) {
      document_ = kind == JsonKind::Object ? JsonDocument::Object : JsonDocument::OtherValue;
      inObject_ = kind == JsonKind::Object;
    } else if (depth_ == 1 && inObject_) {
      onMember_(JsonMember{key_, kind});
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  const std::function<void(const JsonMember&)>& onMember_;
  JsonDocument document_ = JsonDocument::Invalid;
  std::string error_;
  std::string key_;
  int depth_ = 0;
  bool inObject_ = false;
};

}  // namespace

JsonReading readTopLevelMembers(std::string_view json, const std::function<void(const JsonMember&)>& onMember) {
  TopLevelReader reader(onMember);
  bool complete = json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true);
  if (!complete) return {JsonDocument::Invalid, reader.error().empty() ? "invalid JSON" : reader.error()};
  return {reader.document(), {}};
}
