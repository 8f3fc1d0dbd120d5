// Reads an XML property list back with libplist, for the tests: what
// another program (an MDM, a Mac) will find in what the installer wrote.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/json_document.h"

namespace property_list_reader {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

inline std::optional<JsonValue> asJson(plist_t node) {
  JsonValue value;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return JsonValue::string(std::string(text, length));
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      value.kind = JsonValue::Kind::Boolean;
      value.text = flag ? "true" : "false";
      return value;
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      value.kind = JsonValue::Kind::Number;
      value.text = std::to_string(number);
      return value;
    }
    case PLIST_ARRAY: {
      value = JsonValue::array();
      for (uint32_t index = 0; index < plist_array_get_size(node); ++index) {
        auto item = asJson(plist_array_get_item(node, index));
        if (!item) return std::nullopt;
        value.items.push_back(std::move(*item));
      }
      return value;
    }
    case PLIST_DICT: {
      value = JsonValue::object();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      bool whole = true;
      while (whole) {
        char* key = nullptr;
        plist_t member = nullptr;
        plist_dict_next_item(node, iterator, &key, &member);
        if (member == nullptr) break;
        std::string name(key);
        std::free(key);
        auto converted = asJson(member);
        whole = converted.has_value();
        if (whole) value.members.emplace_back(std::move(name), std::move(*converted));
      }
      std::free(iterator);
      if (!whole) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

// The document as a JsonValue (dicts as objects, keys in the file's order;
// integers as numbers), or nothing when libplist cannot read it as XML.
inline std::optional<JsonValue> read(const std::string& xml) {
  if (!xml.starts_with("<?xml")) return std::nullopt;  // libplist would take other formats too
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root == nullptr) return std::nullopt;
  const std::unique_ptr<void, PlistFree> owner(root);
  return asJson(root);
}

}  // namespace property_list_reader
