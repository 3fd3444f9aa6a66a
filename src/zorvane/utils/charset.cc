/*
 * Finds the character set in a Content-Type value and converts bytes in that character set to
 * UTF-8. The parser is strict about syntax and returns the label as written; the decoder then
 * normalises the label and looks it up in a table that maps it to an ICU converter or to a branch
 * of its own. A byte-order mark is examined before the label, and an unknown label or an ICU
 * failure ends in the lossy UTF-8 path, so a caller gets text either way. The table is constant,
 * and a converter is opened anew for each ICU decoding.
 */
#include "zorvane/utils/charset.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

#include "zorvane/text.h"

namespace zorvane {
namespace {

bool is_token_char(char c) {
  // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
  // (above 0x7F).
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Changes only A to Z, independent of the locale, which keeps label matching the same on every
// system.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The encodings of the Encoding Standard with their labels, and the ICU
// converter that decodes each.
struct Encoding {
  // A row with a null here needs its own branch in decode_text, because ucnv_open takes a null
  // name as the system's default converter.
  const char* icu;  // nullptr: handled here (UTF-8, replacement, x-user-defined)
  std::string_view name;
  // Must be lower case with single blanks between labels, since find_encoding lowers only the key
  // and splits at each blank.
  std::string_view labels;  // space separated
};

// The UTF-8 row has to stay first because utf8() returns it by position. Several labels
// deliberately land on a wider encoding: "latin1" and "us-ascii" decode as windows-1252, and
// "gb2312" uses the gb18030 converter. A label should appear in one row only, as the search stops
// at the first match.
constexpr Encoding kEncodings[] = {
    {nullptr, "utf-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"ibm-866", "ibm866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "iso-8859-2", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "iso-8859-3", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "iso-8859-4", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "iso-8859-5", "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "iso-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "iso-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "iso-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8", "iso-8859-8-i", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "iso-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "iso-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16", "iso-8859-16"},
    {"KOI8-R", "koi8-r", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-u", "koi8-ru koi8-u"},
    {"macos-0_2-10.2", "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874-2000", "windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"macos-7_3-10.2", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"gb18030", "gbk",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030", "gb18030"},
    {"Big5-HKSCS", "big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "euc-jp", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "iso-2022-jp", "csiso2022jp iso-2022-jp"},
    {"windows-31j", "shift_jis", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"windows-949", "euc-kr",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {nullptr, "replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "utf-16be", "unicodefffe utf-16be"},
    {"UTF-16LE", "utf-16le", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {nullptr, "x-user-defined", "x-user-defined"},
};

const Encoding& utf8() { return kEncodings[0]; }

const Encoding* find_encoding(std::string_view label) {
  const std::string key = ascii_lower(trim(label));
  for (const Encoding& e : kEncodings) {
    std::string_view rest = e.labels;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      // On the last label space is npos, so substr yields the whole remainder. Labels are compared
      // whole: "utf" does not match "utf-8".
      const std::string_view one = rest.substr(0, space);
      if (one == key) return &e;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return nullptr;
}

std::string decode_with_icu(std::string_view bytes, const char* converter) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open(converter, &status), ucnv_close);
  // A converter the installed ICU does not have is not reported to the caller; the bytes are read
  // as UTF-8 instead.
  if (U_FAILURE(status) || !cnv) return lossy_utf8(bytes);
  // Malformed and unmapped input become U+FFFD.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // ICU functions do nothing when handed a failed status, so each step starts with a cleared one.
  status = U_ZERO_ERROR;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), cnv.get(), status);
  if (U_FAILURE(status)) return lossy_utf8(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> charset_of_content_type(std::string_view value) {
  for (char c : value) {
    // Rejects control characters and non-ASCII bytes anywhere, including inside quoted values that
    // the later parsing would accept.
    if ((c < 0x20 || c > 0x7E) && c != '\t') return std::nullopt;
  }
  std::string_view s = trim(value);
  // type "/" subtype
  std::size_t i = 0;
  // Both lambdas advance the shared index i. An empty token means no token character stood at i,
  // and i has not moved.
  auto token = [&]() {
    const std::size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    return s.substr(start, i - start);
  };
  auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  if (token().empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  // Each round takes one ";name=value". Parsing goes on after the charset is found, so a malformed
  // later parameter still discards the whole value. In "text/html; charset=UTF-8" the first round
  // stores "UTF-8" and the second ends at the end of the text.
  for (;;) {
    skip_ws();
    if (i == s.size()) break;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_ws();
    if (i == s.size()) break;  // a trailing ";" is tolerated
    const std::string name = ascii_lower(token());
    // No white space is accepted around '=', and an empty parameter as in ";;" fails here.
    if (name.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string v;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quotation mark does not end
        // the value.
        if (c == '\\' && i < s.size()) {
          v += s[i++];
          continue;
        }
        v += c;
      }
      if (!closed) return std::nullopt;
    } else {
      v = std::string(token());
      // An unquoted value must not be empty, whereas a quoted one may be.
      if (v.empty()) return std::nullopt;
    }
    // The first charset wins; later ones are parsed but ignored.
    if (name == "charset" && !charset) charset = std::move(v);
  }
  return charset;
}

std::string decode_text(std::string_view bytes, std::string_view label) {
  // A byte-order mark overrides the label and is removed.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return lossy_utf8(bytes.substr(3));
  // The mark is cut off and the byte order named explicitly, so the converter sees text only.
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_with_icu(bytes.substr(2), "UTF-16BE");
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_with_icu(bytes.substr(2), "UTF-16LE");

  const Encoding* e = find_encoding(label);
  if (e == nullptr) e = &utf8();
  if (e->name == "utf-8") return lossy_utf8(bytes);
  // Any non-empty input gives a single U+FFFD, whatever its length; the content is not decoded.
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (e->name == "x-user-defined") {
    // ASCII bytes as themselves, the others as U+F780 + (byte - 0x80).
    icu::UnicodeString text;
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      // 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so each byte fits one UTF-16 unit.
      text.append(static_cast<char16_t>(b < 0x80 ? b : 0xF780 + (b - 0x80)));
    }
    std::string out;
    text.toUTF8String(out);
    return out;
  }
  // The rows without a converter have all returned above, so icu is not null here.
  return decode_with_icu(bytes, e->icu);
}

}  // namespace zorvane
