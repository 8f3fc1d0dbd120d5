// Claude Code's files as anyone may have left them. Properties: every value
// reads as text and no text reaches a report line with a control character
// in it; what parses
// is written so that it reads back the same; an approval either refuses and
// changes nothing, or leaves the key approved once, not refused, and every
// other member as it was; the settings edit and its undo give back the
// values the user had, older credentials included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "claude_code/claude_code_config.h"
#include "claude_code/claude_code_values.h"
#include "base/json_document.h"
#include "claude_code/no_proxy.h"
#include "base/report_lines.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t countString(const JsonValue* list, const std::string& text) {
  std::size_t n = 0;
  if (list == nullptr) return 0;
  for (const JsonValue& item : list->items) n += item.isString() && item.text == text ? 1 : 0;
  return n;
}

// The members other than name, in order.
JsonValue without(JsonValue value, std::string_view name) {
  value.remove(name);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto document = parseJsonDocument(text);
  if (!document) return 0;
  auto again = parseJsonDocument(serializeJson(*document));
  check(again && *again == *document);

  // Kept as written below the top level: the same document for a reader,
  // and the same text again once written.
  const std::vector<std::string> build = {"customApiKeyResponses", "env"};
  auto kept = parseJsonDocument(text, &build);
  check(kept.has_value());
  const std::string keptText = serializeJson(*kept);
  auto keptAgain = parseJsonDocument(keptText, &build);
  check(keptAgain && serializeJson(*keptAgain) == keptText);
  auto keptFull = parseJsonDocument(keptText);
  check(keptFull && *keptFull == *document);
  // Each value reads as text as Claude Code reads it, and any text a file
  // holds shows in a report line without a control character.
  const std::string valueText = settingText(*document);
  noProxyBypasses(valueText, text, "https://gw.example.test:8443");
  noProxyBypasses("", valueText, "http://127.0.0.1:8080");
  for (const std::string& shown : {withoutControls(text), lineText(noteLine(shownUrl(valueText)))}) {
    for (char c : shown) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  if (!document->isObject()) return 0;

  const std::string suffix = "client-key-suffix-01";
  const std::string withdrawn[] = {"old-key-suffix-00001"};
  JsonValue approved = *document;
  if (answerKeyIn(approved, suffix, withdrawn, KeyAnswer::Approved)) {
    const JsonValue* responses = approved.member("customApiKeyResponses");
    check(responses != nullptr && responses->isObject());
    check(countString(responses->member("approved"), suffix) >= 1);
    check(countString(responses->member("rejected"), suffix) == 0);
    check(countString(responses->member("approved"), withdrawn[0]) == 0);
    check(without(approved, "customApiKeyResponses") == without(*document, "customApiKeyResponses"));
  } else {
    check(approved == *document);
  }

  JsonValue settings = *document;
  JsonValue entry = JsonValue::object();
  if (pointSettingsAt(settings, {"https://gw.example", "/bin/cat /k"}, entry)) {
    const JsonValue* env = settings.member("env");
    check(env != nullptr && env->member("ANTHROPIC_BASE_URL")->text == "https://gw.example");
    check(env->member("ANTHROPIC_API_KEY") == nullptr && env->member("ANTHROPIC_AUTH_TOKEN") == nullptr);
    check(settings.member("apiKeyHelper")->text == "/bin/cat /k");
    check(restoreSettings(settings, entry).has_value());
    const JsonValue* before = document->member("env");
    const JsonValue* after = settings.member("env");
    for (const char* name : {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN"}) {
      const JsonValue* was = before != nullptr ? before->member(name) : nullptr;
      const JsonValue* is = after != nullptr ? after->member(name) : nullptr;
      check((was == nullptr) == (is == nullptr));
      check(was == nullptr || *was == *is);
    }
    const JsonValue* helperWas = document->member("apiKeyHelper");
    const JsonValue* helperIs = settings.member("apiKeyHelper");
    check((helperWas == nullptr) == (helperIs == nullptr));
    check(helperWas == nullptr || *helperWas == *helperIs);
    check(without(without(settings, "env"), "apiKeyHelper") == without(without(*document, "env"), "apiKeyHelper"));
  }
  return 0;
}
