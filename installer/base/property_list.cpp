#include "base/property_list.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#else
#include <plist/plist.h>
#endif

#include "base/text.h"

namespace {

// XML 1.0's characters, less the carriage return that a reader turns into a line feed.
bool xmlCarries(utf8proc_int32_t codePoint) {
  if (codePoint < 0x20) return codePoint == '\t' || codePoint == '\n';
  return codePoint != 0xFFFE && codePoint != 0xFFFF;  // surrogates are not UTF-8 at all
}

Status checkText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t codePoint = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0 || codePoint < 0) {
      return std::unexpected(makeError("a property list cannot hold " + quote(text) + ": it is not UTF-8"));
    }
    if (!xmlCarries(codePoint)) {
      return std::unexpected(makeError("a property list cannot hold " + quote(text) + ": it holds a control character"));
    }
    at += static_cast<std::size_t>(length);
  }
  return {};
}

Result<std::int64_t> wholeNumber(const std::string& text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Not below zero: libplist has unsigned integers alone before its 2.3.
  if (error != std::errc() || end != text.data() + text.size() || number < 0) {
    return std::unexpected(makeError("a property list integer here cannot be " + text));
  }
  return number;
}

// Everything the writers below take on trust.
Status checkValue(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::String:
      return checkText(value.text);
    case JsonValue::Kind::Boolean:
      return {};
    case JsonValue::Kind::Number:
      if (auto number = wholeNumber(value.text); !number) return std::unexpected(number.error());
      return {};
    case JsonValue::Kind::Array:
      for (const JsonValue& item : value.items) {
        if (Status valid = checkValue(item); !valid) return valid;
      }
      return {};
    case JsonValue::Kind::Object:
      for (const auto& [name, member] : value.members) {
        if (Status valid = checkText(name); !valid) return valid;
        if (Status valid = checkValue(member); !valid) return valid;
      }
      return {};
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Raw:
      break;
  }
  return std::unexpected(makeError("a property list has no null"));
}

#ifdef __APPLE__

struct CfRelease {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
using CfObject = std::unique_ptr<const void, CfRelease>;

CfObject cfString(const std::string& text) {
  return CfObject(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                          static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// The value as CoreFoundation's objects (checked by checkValue); empty when
// CoreFoundation could not make one.
CfObject cfValue(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::String:
      return cfString(value.text);
    case JsonValue::Kind::Boolean:
      return CfObject(CFRetain(value.text == "true" ? kCFBooleanTrue : kCFBooleanFalse));
    case JsonValue::Kind::Number: {
      const long long number = *wholeNumber(value.text);
      return CfObject(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &number));
    }
    case JsonValue::Kind::Array: {
      CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
      CfObject owner(array);
      for (const JsonValue& item : value.items) {
        CfObject element = cfValue(item);
        if (!element || !array) return nullptr;
        CFArrayAppendValue(array, element.get());
      }
      return owner;
    }
    case JsonValue::Kind::Object: {
      CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
          kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      CfObject owner(dictionary);
      for (const auto& [name, member] : value.members) {
        CfObject key = cfString(name);
        CfObject element = cfValue(member);
        if (!key || !element || !dictionary) return nullptr;
        CFDictionarySetValue(dictionary, key.get(), element.get());
      }
      return owner;
    }
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Raw:
      break;
  }
  return nullptr;
}

// CoreFoundation writes a dict's keys in sorted order.
Result<std::string> writeXml(const JsonValue& value) {
  CfObject root = cfValue(value);
  if (!root) return std::unexpected(makeError("cannot make the property list"));
  CFErrorRef error = nullptr;
  CfObject data(CFPropertyListCreateData(kCFAllocatorDefault, root.get(), kCFPropertyListXMLFormat_v1_0, 0, &error));
  if (error != nullptr) CFRelease(error);
  if (!data) return std::unexpected(makeError("cannot write the property list"));
  const auto bytes = static_cast<CFDataRef>(data.get());
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                     static_cast<std::size_t>(CFDataGetLength(bytes)));
}

#else

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// The value as libplist's nodes (checked by checkValue: no text holds a NUL,
// which the C interface would take for its end). A node put into a dict or
// an array belongs to it.
PlistNode plistValue(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::String:
      return PlistNode(plist_new_string(value.text.c_str()));
    case JsonValue::Kind::Boolean:
      return PlistNode(plist_new_bool(value.text == "true" ? 1 : 0));
    case JsonValue::Kind::Number:
      return PlistNode(plist_new_uint(static_cast<uint64_t>(*wholeNumber(value.text))));
    case JsonValue::Kind::Array: {
      PlistNode array(plist_new_array());
      for (const JsonValue& item : value.items) plist_array_append_item(array.get(), plistValue(item).release());
      return array;
    }
    case JsonValue::Kind::Object: {
      PlistNode dictionary(plist_new_dict());
      // libplist keeps a dict's keys in the order they are set.
      for (const auto& [name, member] : value.members) {
        plist_dict_set_item(dictionary.get(), name.c_str(), plistValue(member).release());
      }
      return dictionary;
    }
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Raw:
      break;
  }
  return nullptr;
}

Result<std::string> writeXml(const JsonValue& value) {
  PlistNode root = plistValue(value);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return std::unexpected(makeError("cannot write the property list"));
  std::string text(xml, length);
  // libplist allocates it with malloc; its own free function has changed names between versions.
  std::free(xml);
  return text;
}

#endif

}  // namespace

Result<std::string> xmlPropertyList(const JsonValue& value) {
  if (Status valid = checkValue(value); !valid) return std::unexpected(valid.error());
  return writeXml(value);
}
