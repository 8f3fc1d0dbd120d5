// Text helpers shared by the whole installer. Texts are UTF-8 byte strings;
// bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Removes white space as Unicode defines it (the White_Space property:
// tab to carriage return, space, NEL, no-break space, the other spaces,
// line and paragraph separators) from both ends.
std::string_view trimSpace(std::string_view text);

// Unicode simple lower-casing, code point by code point.
std::string toLowerUnicode(std::string_view text);

// Case-insensitive comparison by Unicode case folding (for JSON member names).
bool equalFold(std::string_view a, std::string_view b);

// The text in double quotes, with quotes, backslashes, control characters
// and other unprintable characters escaped by a backslash.
std::string quote(std::string_view text);

// The text between two quote characters, with each backslash and each quote
// character inside it preceded by a backslash (AppleScript's double-quoted
// strings, fish's single-quoted ones).
std::string backslashQuoted(std::string_view text, char quoteCharacter);

// The end of the text that holds its last `units` UTF-16 code units, as
// JavaScript's text.slice(-units) counts them; a character the cut would
// split is kept whole. nullopt for text that is not valid UTF-8.
std::optional<std::string> lastUtf16Units(std::string_view text, std::size_t units);

// A word as the POSIX shell reads it back as the text itself: plain when
// every character is of the plain set (letters, digits, _-.:/+=,@%), else
// single-quoted with each ' written as '\''.
std::string shellWord(std::string_view value);

// The items joined by ", ".
std::string commaList(const std::vector<std::string>& items);

// The text, or "(not set)" when it is empty.
std::string display(std::string_view text);

// True when the text holds a NUL byte, which a C interface would take for
// its end: such a text is refused there, never cut.
bool holdsNul(std::string_view text);

// Bytes as lower-case hexadecimal, two digits each, and back (nullopt for
// a text that is not such): for any bytes where only text may go (a JSON
// string holds UTF-8 alone).
std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

// Splits at every line feed; a trailing line feed yields a last, empty piece.
std::vector<std::string_view> splitLines(std::string_view text);

// Writes to standard output or standard error at once, ignoring failures.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Notes and warnings beside a run's result (a mode changed, a wait, a kept
// backup): on standard error, unless silenced, as a run in dialog mode does
// (it writes nothing there).
void writeNotice(std::string_view text);
void silenceNotices();
