/*
 * Turns a JSON value into one fixed text and hashes that text into a hexadecimal digest. A
 * recursive writer appends to a single output string and hands the same string down to nested
 * arrays and objects. It signals a value it cannot write by returning false, and that result
 * travels up until the caller drops the partly built text. Floating-point numbers take a separate
 * path that lays out the shortest digits by hand, since another spelling of the same number would
 * change the digest.
 */
#include "bridge/authorization/canonical_json.hpp"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "bridge/authorization/authorization_texts.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Expects s to be valid UTF-8, which both calls in write check first, because bytes from 0x80 up
// are copied as they are.
void append_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, a byte of 0x80 or more would be negative, compare below 0x20 and be
    // escaped.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    // Read through its own unsigned type, so numbers above the int64_t maximum keep their value.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // to_chars would write inf or nan, which has no exponent for canonical_double to lay out.
      if (!std::isfinite(d)) return false;
      out += canonical_double(d);
      return true;
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!utf8_valid(s)) return false;
      append_string(out, s);
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!write(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // Json keeps its members in a std::map<std::string>, whose order is the
      // unsigned byte order of the names: exactly the canonical order.
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!utf8_valid(it.key())) return false;
        append_string(out, it.key());
        out += ':';
        if (!write(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

// With 1234.5 the scientific text is 1.2345e+03, so digits is 12345, exponent 3, length 5, k -1
// and kk 4, which gives 1234.5. Negative zero keeps its sign and becomes -0.0.
std::string canonical_double(double value) {
  // Shortest round-trip digits, then laid out by their decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminated string, which a view into buf is not, hence the copy; it accepts the
  // plus sign in +03.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // 10^(kk-1) <= value < 10^kk

  // 1e15 has k 15 and kk 16 and is written out with fifteen zeros and .0, while 1e16 has kk 17 and
  // ends up in the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4, so four zeros precede the digit; 0.000001 has kk -5 and becomes 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

Result<std::string> canonical_json(const Json& value) {
  std::string out;
  if (!write(out, value)) return err("value cannot be written as canonical JSON");
  return out;
}

Result<std::string> operation_digest(const Json& value) {
  auto text = canonical_json(value);
  if (!text) return err(authorization_texts::kInvalidOperation);
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text->data()), text->size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof hash);
  for (unsigned char b : hash) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace vaxo
