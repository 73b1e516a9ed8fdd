/*
 * Parses, resolves and serialises URLs along the lines of the URL standard, and reads and writes
 * form data. Url::parse cleans the text and hands it to a UrlParser, whose run() takes it byte by
 * byte through a state machine, fills the fields of one Url and calls parse_host for the host. The
 * pieces are stored already percent-encoded, so path() and rebuild_href only concatenate. href_ is
 * derived from the other fields and goes stale if one of them changes without a rebuild.
 */
#include "support/url.hpp"

#include <idn2.h>

#include <array>
#include <memory>

#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Lies outside 0 to 255, so the end of the input cannot be confused with a byte, not even NUL.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Needs a character that is_hex accepts; anything else gives a meaningless number. 'F' is lowered
// to 'f', then 5 + 10 = 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// Percent-encode sets, as predicates over one byte. Bytes above 0x7E (every
// byte of a non-ASCII character) belong to all of them.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Only special schemes encode the apostrophe in a query; run() picks the set by scheme.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  // The range from '[' to '^' covers '[', '\', ']' and '^'.
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Appends `c` as it is, or as '%' and two upper-case digits: a space (0x20) becomes "%20". None of
// the sets above holds '%', so an escape already in the input passes unchanged and is not encoded
// twice.
void append_percent_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds '%' to the host list because a domain is checked after percent-decoding: a '%' still
// present then is refused, not read as the start of an escape.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The escaped spellings count as dots as well, since the path buffer still holds "%2e" undecoded
// when it is tested.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The two characters must end the text or be followed by a delimiter: "C:/x" and "C|" match, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compares exactly. The parser lowers a scheme before storing it, so "HTTP:" is found here too.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- IPv4 --------------------------------------------------------------

// One dotted part in decimal, octal (leading 0) or hexadecimal (0x). Values
// saturate above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only a prefix was there, as in "0x", and that counts as zero. A lone "0" stays decimal,
  // because the octal prefix needs a second character.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping after each digit keeps the next value * 16 + 15 far below the 64-bit limit, however
    // long the text is.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Gives at least one part, so back() is valid on the result: "" yields one empty part and "a..b"
// yields "a", "" and "b". The views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("invalid IPv4 address");
  }
  // With n parts the last one covers 5 - n bytes. For two parts the limit is 2^24, for four parts
  // it is 256.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return err("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---- IPv6 --------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  // address holds the eight 16-bit pieces and piece_index is the next to fill. compress remembers
  // the index just after the "::", or -1 while none was seen.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  const auto failure = [] { return Result<std::string>(err("invalid IPv6 address")); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure();
    p += 2;
    // The "::" takes up an index of its own, so it stands for at least one zero piece.
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return failure();
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros belong to each.
      if (compress != -1) return failure();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return failure();
      // The digits just read as hexadecimal were the first part of a dotted IPv4 tail, so go back
      // and read them again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece_index > 6) return failure();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return failure();
          }
        }
        if (!is_digit(at(p))) return failure();
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            // A first digit of 0 must stand alone: the next digit finds ipv4_piece at 0 and fails,
            // so "01" is refused while "0" passes.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return failure();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return failure();
          ++p;
        }
        // Two decimal parts share one piece: 1 and 2 make 0x0102. piece_index therefore moves on
        // only after the second and the fourth part.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it. In "1::" the second colon is still there
      // at this point, and the loop's start handles it.
      if (at(p) == kEof) return failure();
    } else if (at(p) != kEof) {
      return failure();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after the "::" to the end, last one first, leaving zeros in the gap.
    // For "1::2" piece_index is 3 and compress is 2, so one swap exchanges address[7] with
    // address[2], which puts the 2 in the last place.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1, so a single zero piece is written as "0". The strict comparison lets
    // the earlier of two equal runs win.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit: 0x0102 becomes "102" and 0 becomes
      // "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains -----------------------------------------------------------

// UTS #46 ToASCII as the URL standard asks for it (non-transitional, no STD3
// rules, no DNS length check). ASCII names without an "xn--" label map to
// themselves in lower case; everything else goes through libidn2.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool has_alabel = false;
  if (ascii) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && equals_ignore_case(label.substr(0, 4), "xn--")) has_alabel = true;
    }
  }
  std::string out;
  if (ascii && !has_alabel) {
    out.reserve(domain.size());
    for (char c : domain) out += lower(c);
  } else {
    // c_str() below would end the name at the NUL, and only the part before it would be converted.
    // parse_host can deliver one, as it decodes "%00" first.
    if (domain.find('\0') != std::string::npos) return err("invalid international domain name");
    // UTS #46 since Unicode 15.1 maps U+1E9E (capital sharp s) to U+00DF,
    // which non-transitional processing keeps; this libidn2 still maps it to
    // "ss", so that "ẞ.example" would become "ss.example".
    std::string mapped = domain;
    // The search goes on from the same place, which ends because the two bytes put in do not form
    // another match.
    for (std::size_t at = mapped.find("\xE1\xBA\x9E"); at != std::string::npos; at = mapped.find("\xE1\xBA\x9E", at))
      mapped.replace(at, 3, "\xC3\x9F");
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(mapped.c_str(), &converted, IDN2_NONTRANSITIONAL);
    // Frees the converted name on the error return as well as after the copy.
    std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
    if (rc != IDN2_OK || !converted) return err("invalid international domain name");
    out = converted;
    for (char& c : out) c = lower(c);
  }
  if (out.empty()) return err("invalid international domain name");
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (c != '%' && is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return err("invalid domain character");
    }
  }
  std::string out;
  for (char c : input) append_percent_encoded(out, static_cast<unsigned char>(c), in_c0_control_set);
  return out;
}

// The order of steps matters. Brackets come first, so IPv6 works for non-special schemes too. A
// domain is decoded and mapped before its characters are checked, so that an escaped "%2F" is
// refused like a plain '/'. The IPv4 test comes last and sees the mapped text.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return err("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return err("empty host");
  std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return err("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// ---- the parser ----------------------------------------------------------

class UrlParser {
 public:
  // Owns the input but only points at the base, which must stay alive until run() returns.
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  // The index is signed because run() steps back as far as -1; positions off either end read as
  // kEof.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining_after(std::ptrdiff_t p) const {
    return static_cast<std::size_t>(p + 1) <= in_.size() ? std::string_view(in_).substr(p + 1) : std::string_view();
  }
  std::string_view from(std::ptrdiff_t p) const {
    return static_cast<std::size_t>(p) <= in_.size() ? std::string_view(in_).substr(p) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  const Url* base_;
  Url url_;
};

// Moves `p` one byte on after each pass. A state that does not use up the byte steps `p` back, so
// the next state sees it again; a state that uses a second byte steps it forward. `buffer` gathers
// the piece being read and is emptied between pieces, except where a drive letter found as a file
// host is kept for the path.
Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::uint32_t port_value = 0;

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            // Skips the slash just looked at, so PathOrAuthority starts on the byte after it: a
            // second slash means an authority, anything else a path.
            ++p;
          } else {
            // From here on opaque_path_ being set marks a URL such as "mailto:x", whose path is
            // plain text and not a list of segments.
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          // It was no scheme after all: "a/b" reaches this at the '/'. With `p` at -1 the next
          // pass starts again from the first byte, as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return err("relative URL without a base");
        // A base like "mailto:x" has no segments to resolve against, so only a fragment can be put
        // on it.
        if (base_->opaque_path_ && c != '#') return err("relative URL with a cannot-be-a-base base");
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Must come before the test below, because special() looks at the scheme of the URL being
        // built.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the user info, so it is added back in escaped
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' divides the name from the password; later ones are encoded as
            // part of the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url_.password_ : url_.username_,
                                   static_cast<unsigned char>(ch), in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return err("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err("empty host");
          auto host = parse_host(buffer, !special());
          if (!host) return err(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return err("empty host");
          auto host = parse_host(buffer, !special());
          if (!host) return err(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Leading zeros are allowed; only the value must fit.
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked at every digit, so port_value stays below 655360 and cannot overflow however
          // many digits follow.
          if (port_value > 65535) return err("invalid port number");
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = port_value;
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return err("invalid port number");
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference that starts with a drive letter replaces the base's path completely;
            // otherwise only the last segment goes.
            if (!starts_with_windows_drive_letter(from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from(p)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return err(host.error());
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // Dot segments are resolved as the path is read. One at the end leaves an empty segment,
          // to keep the final slash: "/a/b/.." drops "b", adds "" and reads "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Stores the old spelling "C|" as "C:", the form that shorten_path recognises.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          append_percent_encoded(*url_.opaque_path_, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          append_percent_encoded(*url_.query_, static_cast<unsigned char>(c),
                                 special() ? in_special_query_set : in_query_set);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    // Tested after the switch, so kEof gets a pass of its own. A state that stepped back on it is
    // below the size here, and the next state sees kEof as well.
    if (p >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  url_.rebuild_href();
  return std::move(url_);
}

// ---- Url -------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // The parser encodes single bytes, so a broken sequence has to be dealt with here, before it is
  // turned into escapes.
  if (!utf8_valid(cleaned)) cleaned = utf8_lossy(cleaned);
  return UrlParser(std::move(cleaned), base).run();
}

void Url::rebuild_href() {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, the segments "" and "x" would read "//x" and be taken for an authority when
    // parsed again. Written as "s:/.//x", they parse back to the same two segments.
    out += "/.";
  }
  out += path();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  href_ = std::move(out);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// port_ is empty when the URL gave the default port or none; this fills in the scheme's number, or
// nothing for a scheme without one.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

UrlOrigin Url::origin() const {
  UrlOrigin origin;
  if (scheme_ == "blob") {
    // The origin of the URL inside (blob:https://host/uuid), but only when
    // that URL is http or https: anything else, a nested blob: included, is
    // opaque. One parse, no recursion.
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return origin;
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    origin.opaque = false;
    origin.scheme = scheme_;
    origin.host = host_.value_or(std::string());
    origin.port = port_;
  }
  return origin;
}

std::string UrlOrigin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}


// ---- form-urlencoded -------------------------------------------------------

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char c = input[i];
    // A '%' without two hex digits after it stays as text. The input is read once, so "%2541"
    // becomes "%41" and not "A".
    if (c == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // Comes before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  // `start` equals the size after a trailing '&'; substr then gives an empty sequence, which is
  // skipped like the one in "a&&b".
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    std::string_view sequence = input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      // Splits at the first '=' only: "a=b=c" is the name "a" with the value "b=c", and "a" alone
      // has an empty value.
      std::string_view name = sequence.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// Encodes everything but ASCII letters, digits and "*-._", with a space written as '+'. This is
// stricter than the URL sets above: '~' becomes "%7E" here.
std::string form_urlencoded_byte_serialize(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty texts writes its '=', so an empty `out` can only mean the first pair.
    if (!out.empty()) out += '&';
    out += form_urlencoded_byte_serialize(name);
    out += '=';
    out += form_urlencoded_byte_serialize(value);
  }
  return out;
}

// Leaves out the user name, password, port, query and fragment; scheme, host and path remain.
std::string url_for_log(const Url& url) {
  std::string out = url.scheme() + ":";
  if (url.host()) out += "//" + *url.host();
  out += url.path();
  return out;
}

// A text that does not parse is not repeated, since its parts cannot be told apart and left out.
std::string url_text_for_log(std::string_view text) {
  auto url = Url::parse(text);
  return url ? url_for_log(*url) : std::string("(a URL that does not parse)");
}

}  // namespace vaxo
