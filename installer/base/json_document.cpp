#include "base/json_document.h"

#include <algorithm>
#include <new>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_set>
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

// ---- Lone surrogates ----
//
// JavaScript strings may hold half of a surrogate pair, and Claude Code
// writes one as an escape ("ab\ud83d") when it cuts a text inside a pair.
// The parser refuses them, so each lone escape is stood in for by one of
// the same length for a private-use character (U+D800 + n becomes
// U+E000 + n), and built strings hold the surrogate itself as WTF-8 (ED A0
// 80 to ED BF BF), which the writer turns back into the escape. Members
// kept as written are copied from the file and never see the stand-ins.

constexpr char32_t surrogateFirst = 0xD800, surrogateLast = 0xDFFF, standInFirst = 0xE000;

std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Where each lone surrogate escape starts (at its backslash).
std::vector<std::size_t> loneSurrogateEscapes(std::string_view text) {
  std::vector<std::size_t> found;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != 'u') {
        ++i;
        continue;
      }
      auto unit = hex4(text, i + 2);
      if (!unit || *unit < surrogateFirst || *unit > surrogateLast) continue;
      if (*unit < 0xDC00 && text.substr(i + 6, 2) == "\\u") {
        if (auto low = hex4(text, i + 8); low && *low >= 0xDC00 && *low <= surrogateLast) {
          i += 11;  // a whole pair
          continue;
        }
      }
      found.push_back(i);
      i += 5;
    }
  }
  return found;
}

// Whether the text holds a character of the stand-ins' range already, as
// an escape or as UTF-8 (EE 80 80 to EE 9F BF): then they could not be told apart.
bool holdsStandInRange(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xEE && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
    if (text[i] == '\\' && text[i + 1] == 'u') {
      if (auto unit = hex4(text, i + 2); unit && *unit >= standInFirst && *unit < standInFirst + 0x800) return true;
    }
  }
  return false;
}

std::string withStandIns(std::string_view text, const std::vector<std::size_t>& escapes) {
  std::string copy(text);
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t at : escapes) {
    const char32_t standIn = *hex4(text, at + 2) - surrogateFirst + standInFirst;
    for (int i = 0; i < 4; ++i) copy[at + 2 + i] = digits[(standIn >> (12 - 4 * i)) & 0xF];
  }
  return copy;
}

std::string restoreLoneSurrogates(std::string text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xEE && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      text[i] = static_cast<char>(0xED);
      text[i + 1] = static_cast<char>(static_cast<unsigned char>(text[i + 1]) + 0x20);
      i += 2;
    }
  }
  return text;
}

bool holdsSurrogate(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// "line L, column C" of the parser's position (1-based, in bytes), counted
// in characters.
std::string placeOf(const char* text, std::ptrdiff_t read, std::size_t position) {
  const std::size_t end = std::min<std::size_t>(position > 0 ? position - 1 : 0, static_cast<std::size_t>(read));
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// ---- Numbers beyond a double ----
//
// JavaScript reads 1e400 as Infinity, and so does Claude Code; the parser
// refuses it. Each such number is stood in for by a finite one of the
// same length ("0e000"), reported as a float, and the built value keeps the
// number as spelt in the file.

struct NumberStandIn {
  std::size_t start;
  std::size_t length;
};

// nlohmann's error for a number it cannot hold ("number overflow").
constexpr int numberOverflowId = 406;

// No more stand-ins than this: each costs a parse of the whole text.
constexpr std::size_t numberStandInLimit = 64;

// Where the number the lexer has just read starts: it stopped one character
// past it (the character that ended it), or at the end of the text.
std::size_t numberStart(std::string_view text, std::size_t stopped, std::string_view number) {
  if (number.size() < 3) return std::string_view::npos;  // no stand-in is shorter than "0e0"
  for (std::size_t past : {std::size_t{1}, std::size_t{0}}) {
    if (stopped < number.size() + past) continue;
    const std::size_t start = stopped - past - number.size();
    if (text.substr(start, number.size()) == number) return start;
  }
  return std::string_view::npos;
}

// Builds the tree from nlohmann's SAX events: unlike its own DOM, this keeps
// duplicate names and the text of numbers. With a set of names to build, a
// top-level member whose value is an object or array and whose name is not
// in it becomes a Raw node holding its text as written (still checked by
// the parser, never built).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // parsed: the text the lexer reads; original: the same length, what the
  // file holds (they differ only where lone surrogates were stood in for).
  TreeBuilder(const char* parsed, const char* original, const char* const* furthest,
              const std::vector<std::string>* build, bool standIns, std::span<const NumberStandIn> numbers)
      : text_(parsed), original_(original), furthest_(furthest), build_(build), standIns_(standIns),
        numbers_(numbers) {}

  bool null() override { return rawDepth_ > 0 || scalar([] { return JsonValue{}; }); }
  bool boolean(bool value) override {
    return rawDepth_ > 0 || scalar([&] { return JsonValue{JsonValue::Kind::Boolean, value ? "true" : "false"}; });
  }
  // An integer's own text is gone ("-0" reads as 0): within built members
  // it is written as the number it is.
  bool number_integer(number_integer_t value) override {
    return rawDepth_ > 0 || scalar([&] { return number(std::to_string(value)); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return rawDepth_ > 0 || scalar([&] { return number(std::to_string(value)); });
  }
  bool number_float(number_float_t, const string_t& text) override {
    const std::optional<std::string> spelt = stoodInNumber();
    return rawDepth_ > 0 || scalar([&] { return number(spelt ? *spelt : text); });
  }
  // Copied, not moved: the lexer then keeps its grown buffer for the next
  // string, and each copy is allocated once, at its size.
  bool string(string_t& value) override {
    return rawDepth_ > 0 || scalar([&] { return JsonValue::string(standIns_ ? restoreLoneSurrogates(value) : value); });
  }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& name) override {
    if (rawDepth_ > 0) return true;
    stack_.back()->members.emplace_back(standIns_ ? restoreLoneSurrogates(name) : name, JsonValue{});
    // The lexer has just read the name's closing quote: the value follows
    // after white space and a colon.
    valueSearchFrom_ = static_cast<std::size_t>(*furthest_ - text_);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  // The library's text quotes what it read last, which may be the user's
  // secret: only the place is told.
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) override {
    error_ = "not valid JSON at " + placeOf(original_, *furthest_ - text_, position);
    if (error.id == numberOverflowId) overflow_ = {static_cast<std::size_t>(*furthest_ - text_), token};
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }
  // A number beyond a double that stopped the parse: where the lexer
  // stood, and the number's text.
  const std::optional<std::pair<std::size_t, std::string>>& overflow() const { return overflow_; }

 private:
  static JsonValue number(std::string text) { return JsonValue{JsonValue::Kind::Number, std::move(text)}; }

  // The spelling of the number just read where it is a stand-in: the lexer
  // has read past its start. Kept in step inside members kept as written too.
  std::optional<std::string> stoodInNumber() {
    if (nextNumber_ >= numbers_.size()) return std::nullopt;
    const NumberStandIn& standIn = numbers_[nextNumber_];
    if (standIn.start >= static_cast<std::size_t>(*furthest_ - text_)) return std::nullopt;
    ++nextNumber_;
    return std::string(original_ + standIn.start, standIn.length);
  }

  // A scalar, built, or as its text when it is a top-level member kept as
  // written (a string keeps its escapes, a number its spelling).
  template <typename Build>
  bool scalar(Build build) {
    if (!keptAsWritten()) return add(build());
    return add(JsonValue{JsonValue::Kind::Raw, std::string(scalarText())});
  }

  // The text of the scalar the parser has just read, from the file: it
  // starts after the colon; the parser has checked its syntax.
  std::string_view scalarText() const {
    const std::size_t read = static_cast<std::size_t>(*furthest_ - text_);
    std::string_view rest(original_ + valueSearchFrom_, read - valueSearchFrom_);
    const std::size_t start = rest.find_first_not_of(" \t\r\n:");
    rest.remove_prefix(start);
    std::size_t length = 0;
    if (rest.front() == '"') {
      for (length = 1; rest[length] != '"'; ++length) {
        if (rest[length] == '\\') ++length;
      }
      ++length;
    } else if (rest.front() == 't' || rest.front() == 'n') {
      length = 4;
    } else if (rest.front() == 'f') {
      length = 5;
    } else {
      length = rest.find_first_not_of("+-.0123456789eE");
      if (length == std::string_view::npos) length = rest.size();
    }
    return rest.substr(0, length);
  }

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
        return add(JsonValue{JsonValue::Kind::Raw, std::string(original_ + rawStart_, end - rawStart_)});
      }
      return true;
    }
    stack_.pop_back();
    return true;
  }
  // A value (a container, or a scalar) of a top-level member not to be built.
  bool keptAsWritten() const {
    return build_ != nullptr && stack_.size() == 1 && stack_.back()->isObject() &&
           std::ranges::find(*build_, stack_.back()->members.back().first) == build_->end();
  }

  const char* text_;
  const char* original_;
  const char* const* furthest_;
  const std::vector<std::string>* build_;
  bool standIns_;
  std::span<const NumberStandIn> numbers_;
  std::size_t nextNumber_ = 0;
  std::optional<std::pair<std::size_t, std::string>> overflow_;
  std::size_t rawDepth_ = 0;  // > 0 inside a member kept as written
  std::size_t rawStart_ = 0;
  std::size_t valueSearchFrom_ = 0;  // where the value of the member named last starts, at the latest
  JsonValue root_;
  std::vector<JsonValue*> stack_;  // open containers; their vectors only grow at the innermost
  std::string error_;
};

// Writes the document, reusing one nlohmann serializer for every string:
// nlohmann escapes as JSON.stringify does (\" \\ \b \f \n \r \t, other
// control characters as \u00xx, everything else as it is).
class Writer {
 public:
  Writer(std::string& out, std::string_view indent)
      : out_(out), indent_(indent), strings_(nlohmann::detail::output_adapter<char>(out), ' ',
                                             nlohmann::json::error_handler_t::replace) {}

  // depth: how deep the value stands (0 for the document).
  void write(const JsonValue& value, std::size_t depth) {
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
    // No indentation: one line, without blanks (JSON.stringify(value)).
    const bool oneLine = indent_.empty();
    out_ += isArray ? '[' : '{';
    if (!oneLine) out_ += '\n';
    for (std::size_t i = 0; i < count; ++i) {
      indentTo(depth + 1);
      if (isArray) {
        write(value.items[i], depth + 1);
      } else {
        quoted(value.members[i].first);
        out_ += oneLine ? ":" : ": ";
        write(value.members[i].second, depth + 1);
      }
      if (i + 1 < count) out_ += ',';
      if (!oneLine) out_ += '\n';
    }
    indentTo(depth);
    out_ += isArray ? ']' : '}';
  }

 private:
  void quoted(const std::string& text) {
    if (holdsSurrogate(text)) return quotedWithSurrogates(text);
    holder_.get_ref<std::string&>() = text;
    strings_.dump(holder_, false, false, 0);
  }

  // As JSON.stringify writes a string that holds lone surrogates: each as
  // a lower-case \u escape, the rest escaped as usual.
  void quotedWithSurrogates(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out_ += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == 0xED && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
        const char32_t unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                              (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        out_ += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out_ += digits[(unit >> shift) & 0xF];
        i += 2;
      } else if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        static const char* const named[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
        if (c >= 8 && c <= 13 && named[c - 8] != nullptr) {
          out_ += named[c - 8];
        } else {
          out_ += "\\u00";
          out_ += digits[c >> 4];
          out_ += digits[c & 0xF];
        }
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }

  void indentTo(std::size_t depth) {
    for (std::size_t level = 0; level < depth; ++level) out_ += indent_;
  }

  std::string& out_;
  std::string_view indent_;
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
  const std::vector<std::size_t> lone = loneSurrogateEscapes(text);
  if (!lone.empty() && holdsStandInRange(text)) {
    return std::unexpected(makeError("holds both lone surrogate escapes and private-use characters U+E000 to U+E7FF"));
  }
  std::string standIns = lone.empty() ? std::string() : withStandIns(text, lone);
  std::vector<NumberStandIn> numbers;
  for (;;) {
    const std::string_view parsedText = standIns.empty() ? text : std::string_view(standIns);
    const char* furthest = parsedText.data();
    TreeBuilder builder(parsedText.data(), text.data(), &furthest, build, !lone.empty(), numbers);
    CountingIterator first(parsedText.data(), &furthest);
    CountingIterator last(parsedText.data() + parsedText.size(), &furthest);
    bool parsed = false;
    try {
      parsed = nlohmann::json::sax_parse(first, last, &builder);
    } catch (const std::bad_alloc&) {
      // Not the document's fault: no reader may take it for a file that
      // holds nothing (see runVerify).
      throw;
    } catch (const std::exception&) {  // the library's, kept from crossing into ours
      return std::unexpected(makeError("not valid JSON"));
    }
    if (parsed) return std::move(builder.root());
    // A number beyond a double: stood in for, and the text parsed again.
    const auto& overflow = builder.overflow();
    const std::size_t start = overflow ? numberStart(parsedText, overflow->first, overflow->second) : std::string::npos;
    if (start == std::string::npos || numbers.size() >= numberStandInLimit) {
      return std::unexpected(makeError(builder.error().empty() ? "not valid JSON" : builder.error()));
    }
    if (standIns.empty()) standIns = std::string(text);
    const std::size_t length = overflow->second.size();
    standIns.replace(start, length, "0e" + std::string(length - 2, '0'));
    numbers.push_back({start, length});
    std::ranges::sort(numbers, {}, &NumberStandIn::start);
  }
}

JsonLayout jsonLayoutOf(std::string_view text) {
  JsonLayout layout;
  layout.finalNewline = text.ends_with('\n');
  const std::size_t open = text.find_first_of("{[");
  if (open == std::string_view::npos) return layout;
  const std::size_t first = text.find_first_not_of(" \t\r\n", open + 1);
  if (first == std::string_view::npos || text[first] == '}' || text[first] == ']') return layout;
  const std::size_t lineEnd = text.rfind('\n', first);
  if (lineEnd == std::string_view::npos || lineEnd < open) {
    layout.indent.clear();  // the first member on the bracket's line
    return layout;
  }
  const std::string_view blank = text.substr(lineEnd + 1, first - lineEnd - 1);
  if (!blank.empty() && blank.find_first_not_of(" \t") == std::string_view::npos) layout.indent = std::string(blank);
  return layout;
}

std::string serializeJson(const JsonValue& value, std::size_t sizeHint, const JsonLayout& layout) {
  std::string out;
  out.reserve(sizeHint);
  Writer(out, layout.indent).write(value, 0);
  if (layout.finalNewline) out += '\n';
  return out;
}

std::vector<const std::pair<std::string, JsonValue>*> keptMembers(const JsonValue& object) {
  std::vector<const std::pair<std::string, JsonValue>*> kept;
  std::unordered_set<std::string_view> seen;
  for (auto member = object.members.rbegin(); member != object.members.rend(); ++member) {
    if (seen.insert(member->first).second) kept.push_back(&*member);
  }
  std::ranges::reverse(kept);
  return kept;
}

std::vector<std::string> stringItems(const JsonValue& object, std::string_view name) {
  std::vector<std::string> strings;
  const JsonValue* list = object.member(name);
  if (list == nullptr || !list->isArray()) return strings;
  for (const JsonValue& item : list->items) {
    if (item.isString()) strings.push_back(item.text);
  }
  return strings;
}
