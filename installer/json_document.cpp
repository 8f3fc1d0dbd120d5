#include "json_document.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

// A character iterator that tells how far nlohmann's lexer has read: the
// parser's events carry no positions, and a member kept as written needs
// where it starts and ends.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** furthest_ = nullptr;
};

// Builds the tree from nlohmann's SAX events: unlike its own DOM, this keeps
// duplicate names and the text of numbers. With a set of names to build, a
// top-level member whose value is an object or array and whose name is not
// in it becomes a Raw node holding its text as written (still checked by
// the parser, never built).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const char* text, const char* const* furthest, const std::vector<std::string>* build)
      : text_(text), furthest_(furthest), build_(build) {}

  bool null() override { return rawDepth_ > 0 || add(JsonValue{}); }
  bool boolean(bool value) override {
    return rawDepth_ > 0 || add(JsonValue{JsonValue::Kind::Boolean, value ? "true" : "false"});
  }
  bool number_integer(number_integer_t value) override { return rawDepth_ > 0 || number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return rawDepth_ > 0 || number(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return rawDepth_ > 0 || number(text); }
  // Copied, not moved: the lexer then keeps its grown buffer for the next
  // string, and each copy is allocated once, at its size.
  bool string(string_t& value) override { return rawDepth_ > 0 || add(JsonValue::string(value)); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& name) override {
    if (rawDepth_ == 0) stack_.back()->members.emplace_back(name, JsonValue{});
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
    if (stack_.size() + rawDepth_ >= jsonDepthLimit) {
      error_ = "nested deeper than " + std::to_string(jsonDepthLimit) + " levels";
      return false;
    }
    if (rawDepth_ > 0 || keptAsWritten()) {
      // The lexer has just read the opening bracket.
      if (rawDepth_++ == 0) rawStart_ = static_cast<std::size_t>(*furthest_ - text_) - 1;
      return true;
    }
    JsonValue* place = slot();
    *place = std::move(container);
    stack_.push_back(place);
    return true;
  }
  bool close() {
    if (rawDepth_ > 0) {
      // ... and here the closing one.
      if (--rawDepth_ == 0) {
        const std::size_t end = static_cast<std::size_t>(*furthest_ - text_);
        return add(JsonValue{JsonValue::Kind::Raw, std::string(text_ + rawStart_, end - rawStart_)});
      }
      return true;
    }
    stack_.pop_back();
    return true;
  }
  // A container that is the value of a top-level member not to be built.
  bool keptAsWritten() const {
    return build_ != nullptr && stack_.size() == 1 && stack_.back()->isObject() &&
           std::ranges::find(*build_, stack_.back()->members.back().first) == build_->end();
  }

  const char* text_;
  const char* const* furthest_;
  const std::vector<std::string>* build_;
  std::size_t rawDepth_ = 0;  // > 0 inside a member kept as written
  std::size_t rawStart_ = 0;
  JsonValue root_;
  std::vector<JsonValue*> stack_;  // open containers; their vectors only grow at the innermost
  std::string error_;
};

// Writes the document, reusing one nlohmann serializer for every string:
// nlohmann escapes as JSON.stringify does (\" \\ \b \f \n \r \t, other
// control characters as \u00xx, everything else as it is).
class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(out), strings_(nlohmann::detail::output_adapter<char>(out), ' ',
                            nlohmann::json::error_handler_t::replace) {}

  void write(const JsonValue& value, std::size_t indent) {
    switch (value.kind) {
      case JsonValue::Kind::Null:
        out_ += "null";
        return;
      case JsonValue::Kind::Boolean:
      case JsonValue::Kind::Number:
      case JsonValue::Kind::Raw:
        out_ += value.text;
        return;
      case JsonValue::Kind::String:
        quoted(value.text);
        return;
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object:
        break;
    }
    const bool isArray = value.isArray();
    const std::size_t count = isArray ? value.items.size() : value.members.size();
    if (count == 0) {
      out_ += isArray ? "[]" : "{}";
      return;
    }
    out_ += isArray ? "[\n" : "{\n";
    for (std::size_t i = 0; i < count; ++i) {
      out_.append(indent + 2, ' ');
      if (isArray) {
        write(value.items[i], indent + 2);
      } else {
        quoted(value.members[i].first);
        out_ += ": ";
        write(value.members[i].second, indent + 2);
      }
      out_ += i + 1 < count ? ",\n" : "\n";
    }
    out_.append(indent, ' ');
    out_ += isArray ? ']' : '}';
  }

 private:
  void quoted(const std::string& text) {
    holder_.get_ref<std::string&>() = text;
    strings_.dump(holder_, false, false, 0);
  }

  std::string& out_;
  nlohmann::detail::serializer<nlohmann::json> strings_;
  nlohmann::json holder_ = std::string();
};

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

Result<JsonValue> parseJsonDocument(std::string_view text, const std::vector<std::string>* build) {
  const char* furthest = text.data();
  TreeBuilder builder(text.data(), &furthest, build);
  CountingIterator first(text.data(), &furthest);
  CountingIterator last(text.data() + text.size(), &furthest);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception& error) {  // the library's, kept from crossing into ours
    return std::unexpected(makeError(error.what()));
  }
  if (!parsed) return std::unexpected(makeError(builder.error().empty() ? "not valid JSON" : builder.error()));
  return std::move(builder.root());
}

std::string serializeJson(const JsonValue& value, std::size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  Writer(out).write(value, 0);
  return out;
}
