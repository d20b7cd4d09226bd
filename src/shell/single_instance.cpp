#include "shell/single_instance.h"

#include "base/json.h"

namespace sorn::shell {

std::string encodeLaunch(const Launch& launch) {
  json::Writer w;
  w.beginObject();
  w.key("args");
  w.beginArray();
  for (const std::string& arg : launch.args)
    w.string(arg);
  w.endArray();
  w.field("workingDirectory", launch.workingDirectory);
  w.endObject();
  return w.take();
}

Result<Launch> decodeLaunch(std::string_view bytes) {
  SORN_ASSIGN(json::Document doc, json::parse(bytes));
  Launch launch;
  std::optional<std::vector<std::string>> args;
  SORN_TRY(json::readObject(
      doc.root(),
      {{"args", [&](json::Element e) { return json::readStringList(e, args); }},
       {"workingDirectory",
        [&](json::Element e) { return json::readString(e, launch.workingDirectory); }}},
      json::UnknownKeys::Refuse));
  if (args)
    launch.args = std::move(*args);
  return launch;
}

}  // namespace sorn::shell
