#pragma once
// The PackSpec: this launcher's own compact description of an instance (name,
// game version, loader, recording mode and its catalogue content as
// references), the text of share codes and of an export's zarvo.json; and the
// share code itself, "ZARVO1:" and the raw-DEFLATE'd text in unpadded
// base64url.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/services.hpp"
#include "content/tracked.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "instances/instance.hpp"

namespace zarvo::packs {

// ---- Writing ----------------------------------------------------------------

// {"c":[[provider,projectId,versionId,kind]...],"l","lv","n","r","v"}: every
// record entry in key order (pinned, disabled and stale ones alike); the
// provider is 1 only for "curseforge" exactly.
Json build_pack_spec(const instances::Instance& inst, const content::TrackedRecord& tracked);
// Compact, keys in byte order, UTF-8 as it is: the same instance gives the
// same bytes.
std::string pack_spec_text(const Json& spec);

// ---- Reading ----------------------------------------------------------------

// One catalogue install asked for by a reference.
struct PackRequest {
  std::string source;  // "modrinth" or "curseforge"
  std::string project;
  std::optional<std::string> version;
  instances::ContentKind kind = instances::ContentKind::Mod;
  bool operator==(const PackRequest&) const = default;
};

// A Modrinth reference naming its version: installed in the bulk step.
struct BulkRef {
  content::PackContentItem item;
  std::optional<std::string> project;  // position 2 when it is a string
};

struct PackSpecPlan {
  instances::Instance draft;  // the fields the pack gives; id empty
  std::vector<BulkRef> bulk;
  std::vector<PackRequest> one_by_one;  // CurseForge and versionless ones, in order
};

// Fails when "v" is not a string ("missing version" / "chybí verze") and when
// "c" lists more references than a pack may (kMaxPackEntries); everything
// else absent or of another type takes its default.
Result<PackSpecPlan> read_pack_spec(const Json& spec);

// Why a request may not reach a catalogue (ids that could become anything
// but one path segment, CurseForge ids that are not decimal), or nothing.
std::optional<std::string> refused_request(const PackRequest& r);

// ---- Share codes ------------------------------------------------------------

inline constexpr std::string_view kShareCodePrefix = "ZARVO1:";
inline constexpr std::string_view kFormerShareCodePrefix = "TORVANE1:";
// What a pasted code may inflate to; more is a corrupted code.
inline constexpr size_t kMaxSharedSpecBytes = size_t{1} << 20;

std::string encode_share_code(std::string_view spec_text);
// The PackSpec as a JSON value, any JSON value (the instance step judges it).
Result<Json> decode_share_code(std::string_view code);

// The pieces, for their own tests.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);  // canonical, unpadded only
std::string deflate_raw(std::string_view bytes, int level = 9);
Result<std::string> inflate_raw(std::string_view bytes, size_t limit);

}  // namespace zarvo::packs
