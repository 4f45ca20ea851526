/*
 * Converts an instance and its tracked content to a compact JSON spec, and that spec to a
 * pasteable code and back. Encoding runs from build_pack_spec through pack_spec_text to
 * encode_share_code, which deflates the text and writes it as base64url behind a prefix. Decoding
 * reverses the steps in decode_share_code, and read_pack_spec then sorts the references into a
 * plan. A code is outside input, so the decoding side bounds the inflated size, the nesting and
 * the number of references, while refused_request checks the ids of a single request.
 */
#include "packs/shared_pack.hpp"

#include <zlib.h>

#include <array>

#include <fmt/format.h>

#include "content/curseforge.hpp"
#include "content/modrinth.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "packs/read_helpers.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using instances::ContentKind;

// Each row is positional: provider (1 for CurseForge, 0 for anything else), project, version,
// kind. read_pack_spec reads the same positions, so a change of order here breaks codes already
// handed out.
Json build_pack_spec(const instances::Instance& inst, const content::TrackedRecord& tracked) {
  Json c = Json::array();
  for (const auto& [key, t] : tracked)  // a std::map: key order
    c.push_back(Json::array({t.source == "curseforge" ? 1 : 0, t.projectId, t.versionId, t.kind}));
  Json spec = Json::object();
  spec["c"] = std::move(c);
  spec["l"] = inst.loader;
  spec["lv"] = inst.loaderVersion;
  spec["n"] = inst.name;
  spec["r"] = inst.recordingMode;
  spec["v"] = inst.mcVersion;
  return spec;
}

std::string pack_spec_text(const Json& spec) { return dump_json(spec); }

namespace {

// An absent or unknown kind counts as a mod, so such a reference is kept and not refused.
ContentKind kind_of(const Json& v) {
  if (!v.is_string()) return ContentKind::Mod;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "resourcepack") return ContentKind::ResourcePack;
  if (s == "shader") return ContentKind::Shader;
  if (s == "modpack") return ContentKind::Modpack;
  return ContentKind::Mod;
}

// The null is static so that the returned reference stays valid; short rows simply read as null in
// the missing places.
const Json& at(const Json& ref, size_t i) {
  static const Json null;
  return ref.is_array() && ref.size() > i ? ref[i] : null;
}

}  // namespace

Result<PackSpecPlan> read_pack_spec(const Json& spec) {
  const Json& v = json_member(spec, "v");
  if (!v.is_string()) return Error(tr("chybí verze", "missing version"));
  PackSpecPlan plan;
  auto& d = plan.draft;
  const Json& n = json_member(spec, "n");
  d.name = n.is_string() ? n.get<std::string>() : "Shared instance";
  d.icon = "share";
  d.mcVersion = v.get<std::string>();
  const Json& l = json_member(spec, "l");
  d.loader = l.is_string() ? l.get<std::string>() : "vanilla";
  d.loaderVersion = json_text(spec, "lv");
  d.recordingMode = json_flag(spec, "r");

  const Json& c = json_member(spec, "c");
  // A spec without a list still gives a plan, just with no content to install.
  if (!c.is_array()) return plan;
  // Each reference is a catalogue request: a short pasted code must not start
  // tens of thousands of them.
  if (Status counted = detail::check_entry_count(c); !counted) return std::move(counted).error();
  for (const Json& ref : c) {
    const Json& provider = at(ref, 0);
    // Just the integer 1 means CurseForge; the string "1", true or a missing value is taken as
    // Modrinth.
    const bool curseforge = provider.is_number_integer() && provider.get<int64_t>() == 1;
    const Json& project = at(ref, 1);
    const Json& version = at(ref, 2);
    const bool named = version.is_string() && !version.get_ref<const std::string&>().empty();
    const ContentKind kind = kind_of(at(ref, 3));
    // A bulk item is keyed by its version id, so [0, "p", "v", "mod"] goes there, while [0, "p",
    // "", "mod"] goes one by one with no version. CurseForge rows go one by one even when they
    // name a version.
    if (curseforge || !named) {
      plan.one_by_one.push_back({curseforge ? "curseforge" : "modrinth",
                                 project.is_string() ? project.get<std::string>() : std::string(),
                                 named ? std::optional<std::string>(version.get<std::string>()) : std::nullopt, kind});
      continue;
    }
    plan.bulk.push_back({{version.get<std::string>(), kind},
                         project.is_string() ? std::optional<std::string>(project.get<std::string>()) : std::nullopt});
  }
  return plan;
}

// A returned text means refusal and nullopt means the request may go on. A request without a
// version is judged by its project id alone.
std::optional<std::string> refused_request(const PackRequest& r) {
  // Dumping the id as a JSON string adds quotes and escapes control characters, so odd pasted text
  // stays readable in the message.
  auto quoted = [](const std::string& s) { return dump_json(Json(s)); };
  const bool cf = r.source == "curseforge";
  auto valid = [cf](const std::string& id) {
    return cf ? content::is_valid_curseforge_id(id) : content::is_valid_catalog_id(id);
  };
  const char* where = cf ? "CurseForge" : "Modrinth";
  if (!valid(r.project))
    return fmt::format("{} {}: {}", where, quoted(r.project), tr("neplatné id projektu", "invalid project id"));
  if (r.version && !valid(*r.version))
    return fmt::format("{} {}/{}: {}", where, quoted(r.project), quoted(*r.version),
                       tr("neplatné id verze", "invalid version id"));
  return std::nullopt;
}

// ---- Share codes ------------------------------------------------------------

namespace {

// The position of a character is its 6-bit value, and the decoding table is derived from this
// string, so reordering it would make existing codes unreadable.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet, since 0 is the value of "A". The padding sign "=" is
  // among them, so padded text is refused.
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();

Error corrupted() { return Error(tr("Kód je poškozený", "The code is corrupted")); }

}  // namespace


// Three bytes become four characters, and a rest of one or two bytes becomes two or three without
// padding. "Man" gives "TWFu" and "M" alone gives "TQ". The reserved size is exact: one byte gives
// (4 + 2) / 3 = 2.
std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The step through unsigned char prevents sign extension, which would let a byte of 0x80 or more
  // set the bits of its neighbours.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Old bits run out at the top of acc harmlessly, as at most 12 low bits are in use. For "TQ",
    // 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, which is "M". "TR" leaves 1 in the 4 spare bits and
    // is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits of the last character that carry no byte must be zero, so that
  // one byte string has exactly one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string deflate_raw(std::string_view bytes, int level) {
  z_stream z{};
  // Negative window bits select a raw deflate stream without zlib header or checksum; inflate_raw
  // must use the same -15.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  // deflateBound sizes the buffer for the worst case, which is why one deflate call with Z_FINISH
  // is enough and no loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::bad_alloc();  // the bound always holds the whole stream
  return out;
}

Result<std::string> inflate_raw(std::string_view bytes, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Error("inflate: out of memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = chunk.size() - z.avail_out;
    // Tested before the append, so out never grows past limit. Deflate can shrink repetitive data
    // about a thousandfold, so the length of a code says little about its inflated size.
    if (out.size() + got > limit) {
      inflateEnd(&z);
      return corrupted();
    }
    // A full chunk with no input left gets another round, because zlib may still hold output that
    // did not fit.
    out.append(chunk.data(), got);
    // No progress with input left means the input ended inside the stream.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && got < chunk.size())) break;
  }
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return Error("corrupt deflate stream");
  if (rc == Z_MEM_ERROR) return Error("inflate: out of memory");
  return Error("incomplete deflate stream");
}

std::string encode_share_code(std::string_view spec_text) {
  return std::string(kShareCodePrefix) + base64url_encode(deflate_raw(spec_text, 9));
}

// Space is trimmed before the prefix and again after it, but space inside the code is refused by
// base64url_decode. The text is checked as UTF-8 before it is parsed. The result is plain JSON
// whose fields are not yet checked; that is left to read_pack_spec.
Result<Json> decode_share_code(std::string_view code) {
  std::string_view text = trim_unicode_space(code);
  if (text.starts_with(kShareCodePrefix))
    text.remove_prefix(kShareCodePrefix.size());
  else if (text.starts_with(kFormerShareCodePrefix))
    text.remove_prefix(kFormerShareCodePrefix.size());
  else
    return Error(tr("Tohle není Zarvo kód", "That isn't a Zarvo code"));
  text = trim_unicode_space(text);
  auto bytes = base64url_decode(text);
  if (!bytes) return corrupted();
  auto inflated = inflate_raw(*bytes, kMaxSharedSpecBytes);
  if (!inflated) return std::move(inflated).error();
  if (!is_valid_utf8(*inflated)) return Error("stream did not contain valid UTF-8");
  return parse_json(*inflated, {.max_depth = 64});
}

}  // namespace zarvo::packs
