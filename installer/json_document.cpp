#include "json_document.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

// Builds the tree from nlohmann's SAX events: unlike its own DOM, this keeps
// duplicate names and the text of numbers.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(JsonValue{}); }
  bool boolean(bool value) override { return add(JsonValue{JsonValue::Kind::Boolean, value ? "true" : "false"}); }
  bool number_integer(number_integer_t value) override { return number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return number(text); }
  bool string(string_t& value) override { return add(JsonValue::string(std::move(value))); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& name) override {
    stack_.back()->members.emplace_back(std::move(name), JsonValue{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool number(std::string text) { return add(JsonValue{JsonValue::Kind::Number, std::move(text)}); }

  // Where the next value goes: the root, an array's end or the member whose
  // name was just read.
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue* container = stack_.back();
    if (container->isArray()) return &container->items.emplace_back();
    return &container->members.back().second;
  }
  bool add(JsonValue value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(JsonValue container) {
    if (stack_.size() >= jsonDepthLimit) {
      error_ = "nested deeper than " + std::to_string(jsonDepthLimit) + " levels";
      return false;
    }
    JsonValue* place = slot();
    *place = std::move(container);
    stack_.push_back(place);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;  // open containers; their vectors only grow at the innermost
  std::string error_;
};

std::string quoted(const std::string& text) {
  // nlohmann escapes as JSON.stringify does: \" \\ \b \f \n \r \t, other
  // control characters as \u00xx, everything else as it is.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write(const JsonValue& value, std::string& out, std::size_t indent) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Boolean:
    case JsonValue::Kind::Number:
      out += value.text;
      return;
    case JsonValue::Kind::String:
      out += quoted(value.text);
      return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  const bool isArray = value.isArray();
  const std::size_t count = isArray ? value.items.size() : value.members.size();
  if (count == 0) {
    out += isArray ? "[]" : "{}";
    return;
  }
  out += isArray ? "[\n" : "{\n";
  for (std::size_t i = 0; i < count; ++i) {
    out.append(indent + 2, ' ');
    if (isArray) {
      write(value.items[i], out, indent + 2);
    } else {
      out += quoted(value.members[i].first);
      out += ": ";
      write(value.members[i].second, out, indent + 2);
    }
    out += i + 1 < count ? ",\n" : "\n";
  }
  out.append(indent, ' ');
  out += isArray ? ']' : '}';
}

}  // namespace

JsonValue JsonValue::string(std::string value) { return JsonValue{Kind::String, std::move(value)}; }
JsonValue JsonValue::object() { return JsonValue{Kind::Object}; }
JsonValue JsonValue::array() { return JsonValue{Kind::Array}; }

JsonValue* JsonValue::member(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).member(name));
}

const JsonValue* JsonValue::member(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

void JsonValue::set(std::string_view name, JsonValue value) {
  if (JsonValue* existing = member(name)) {
    *existing = std::move(value);
  } else {
    members.emplace_back(std::string(name), std::move(value));
  }
}

bool JsonValue::remove(std::string_view name) {
  return std::erase_if(members, [&](const auto& entry) { return entry.first == name; }) > 0;
}

Result<JsonValue> parseJsonDocument(std::string_view text) {
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& error) {  // the library's, kept from crossing into ours
    return std::unexpected(makeError(error.what()));
  }
  if (!parsed) return std::unexpected(makeError(builder.error().empty() ? "not valid JSON" : builder.error()));
  return std::move(builder.root());
}

std::string serializeJson(const JsonValue& value) {
  std::string out;
  write(value, out, 0);
  return out;
}
