/*
 * Reads UTF-8 one step at a time and builds checking, lossy decoding, trimming, collapsing and
 * truncation on that step. well_formed_prefix judges the bytes at a position, utf8_step turns the
 * verdict into a scalar and a length of at least 1, and the loops advance by that length, so they
 * end on any input. append_utf8 goes the other way, from scalar to bytes. No state is kept between
 * calls, and the returned views point into the caller's bytes, which must outlive them.
 */
#include "support/utf8.h"

namespace tavik {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed prefix of the sequence starting at pos (0 for an invalid lead byte)
// and whether the whole sequence is complete.
struct Prefix {
  std::size_t length;
  bool complete;
};

// Needs pos < bytes.size(). Stops before the first byte that does not fit, so that byte is read
// afresh as a possible lead: E2 82 41 gives {2, false}, and the 41 is still decoded as "A". Leads
// C0 and C1 could only start overlong forms and give length 0.
Prefix well_formed_prefix(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return {1, true};
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // E0 followed by 80 to 9F would spell a scalar below 0x800, which has a shorter form.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    // F4 followed by 90 or more would lie above U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + length >= bytes.size()) return {length, false};
    const auto byte = static_cast<unsigned char>(bytes[pos + length]);
    // Only the first byte after the lead has a narrowed range; later ones take the full 80 to BF.
    const unsigned char lo = i == 0 ? low : 0x80;
    const unsigned char hi = i == 0 ? high : 0xBF;
    if (byte < lo || byte > hi || !is_continuation(byte)) return {length, false};
    ++length;
  }
  return {length, true};
}

// The end of the run of ASCII bytes starting at pos: those need no decoding, and most text the
// hook proxy checks at every start is nothing else.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// The lead byte carries the top bits and each further byte six more: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Utf8Step utf8_step(std::string_view bytes, std::size_t pos) {
  const Prefix prefix = well_formed_prefix(bytes, pos);
  // An invalid lead has length 0, raised to 1 here; otherwise the loops that add this length would
  // never move on.
  if (!prefix.complete) return {kReplacement, prefix.length == 0 ? 1 : prefix.length, false};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
  char32_t scalar = 0;
  switch (prefix.length) {
    case 1: scalar = p[0]; break;
    case 2: scalar = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu); break;
    case 3: scalar = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); break;
    default:
      scalar = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
  return {scalar, prefix.length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    pos = skip_ascii(bytes, pos);
    // The ASCII run may have reached the end, and utf8_step must not read there.
    if (pos == bytes.size()) break;
    const Utf8Step step = utf8_step(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte becomes the three bytes of U+FFFD, so the result can
  // outgrow it.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t ascii_end = skip_ascii(bytes, pos);
    out.append(bytes.substr(pos, ascii_end - pos));
    pos = ascii_end;
    if (pos == bytes.size()) break;
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += step.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = utf8_step(text, begin);
    if (!step.valid || !is_unicode_white_space(step.scalar)) break;
    begin += step.length;
  }
  // Scans forward and remembers the end of the last unit that is not white space, so a multi-byte
  // space is never entered from its middle. For "a b " it ends at 3; for nothing but spaces it
  // stays at begin and the view is empty.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (!is_unicode_white_space(byte)) end = pos;
      continue;
    }
    const Utf8Step step = utf8_step(text, pos);
    pos += step.length;
    if (!step.valid || !is_unicode_white_space(step.scalar)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_step(text, pos);
    if (step.valid && is_unicode_white_space(step.scalar)) {
      // A space is owed only once something was written, and paid only before the next text, so
      // both ends come out trimmed: "  a  b " gives "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // Invalid bytes are copied unchanged, not replaced as in decode_utf8_lossy.
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  // Moves by whole steps, so a valid sequence is never cut: "aéb" with a limit of 2 keeps three
  // bytes.
  for (std::size_t count = 0; count < max_scalars && pos < text.size(); ++count) pos += utf8_step(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace tavik
