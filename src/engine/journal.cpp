#include "engine/journal.h"

#include "release/manifest.h"

namespace sorn::engine {
namespace {

Result<void> decodeEntry(json::Element e, launcherTransactionEntry& out) {
  return json::readObject(
      e,
      {
          {"target", [&](json::Element v) { return json::readString(v, out.Target); }},
          {"stage", [&](json::Element v) { return json::readString(v, out.Stage); }},
          {"action", [&](json::Element v) { return json::readString(v, out.Action); }},
          {"hadOriginal", [&](json::Element v) { return json::readBool(v, out.HadOriginal); }},
      },
      json::UnknownKeys::Ignore);
}

}  // namespace

Result<void> decodeJSON(json::Element e, launcherTransaction& out) {
  // A journal that names no schema (or null) is not one this launcher wrote: invalid.
  out.Schema = 0;
  return json::readObject(
      e,
      {
          {"schema", [&](json::Element v) { return json::readInt64(v, out.Schema); }},
          {"targetManifestSignature",
           [&](json::Element v) { return json::readString(v, out.TargetManifestSignature); }},
          {"previousStateExisted",
           [&](json::Element v) { return json::readBool(v, out.PreviousStateExisted); }},
          {"previousManifestExisted",
           [&](json::Element v) { return json::readBool(v, out.PreviousManifestExisted); }},
          {"entries",
           [&](json::Element v) -> Result<void> {
             std::optional<std::vector<launcherTransactionEntry>> entries;
             SORN_TRY(json::readListOf(v, entries, decodeEntry));
             out.Entries = entries ? std::move(*entries) : std::vector<launcherTransactionEntry>{};
             return {};
           }},
          {"transactionId",
           [&](json::Element v) { return json::readString(v, out.TransactionID); }},
      },
      json::UnknownKeys::Ignore);
}

void encodeJSON(json::Writer& w, const launcherTransaction& t) {
  w.beginObject();
  w.field("schema", t.Schema);
  w.field("targetManifestSignature", t.TargetManifestSignature);
  w.field("previousStateExisted", t.PreviousStateExisted);
  w.field("previousManifestExisted", t.PreviousManifestExisted);
  w.key("entries");
  if (t.Entries.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& e : t.Entries) {
      w.beginObject();
      w.field("target", e.Target);
      if (!e.Stage.empty())
        w.field("stage", e.Stage);
      w.field("action", e.Action);
      w.field("hadOriginal", e.HadOriginal);
      w.endObject();
    }
    w.endArray();
  }
  if (!t.TransactionID.empty())
    w.field("transactionId", t.TransactionID);
  w.endObject();
}

bool validLauncherTransaction(const launcherTransaction& t) {
  return t.Schema == kLauncherTransactionSchema && !t.TargetManifestSignature.empty();
}

bool validLauncherTransactionEntry(const launcherTransactionEntry& e) {
  return release::safeLauncherPath(e.Target) &&
         (e.Stage.empty() || release::safeLauncherPath(e.Stage)) &&
         (e.Action == kLauncherActionReplace || e.Action == kLauncherActionRemove);
}

}  // namespace sorn::engine
