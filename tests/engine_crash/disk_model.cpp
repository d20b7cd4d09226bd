/*
 * Builds a node-and-entry model of a real folder, follows the engine's completed file operations
 * as a log of changes, and lists what a power cut at each point between operations could leave on
 * disk. The constructor scans the disk into base_ and current_, turning entries the caller marks
 * unflushed into logged changes instead of settled content. apply turns each FileOpDone into Link,
 * Unlink, Move, Write or flush changes and closes a cut point. statesAt replays the log up to a
 * cut, undoing the changes of unflushed folders in every combination, with unflushed data shown
 * either empty or zero-filled.
 */
#include "engine_crash/disk_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace sorn::engine::crashtest {

namespace fs = std::filesystem;

namespace {
// The model's paths have "/" separators; Windows reports its own.
std::string slashed(std::string path) {
#ifdef _WIN32
  // Backslashes become "/" so that resolve can split paths and descriptions can strip top_ by
  // length.
  std::ranges::replace(path, '\\', '/');
#endif
  return path;
}
}  // namespace

Tree scanTree(const std::string& top) {
  Tree tree;
  std::error_code ec;
  // An error on opening or stepping ends the scan with the entries read so far and reports no
  // failure.
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // generic_string gives "/" separators, so keys match the model's paths on every platform.
    const std::string rel = fs::relative(it->path(), top).generic_string();
    // Links fail the test and are left out of the tree.
    if (it->is_symlink())
      ADD_FAILURE() << "the disk model has no links: " << rel;
    else if (it->is_directory())
      tree[rel] = std::nullopt;
    else
      tree[rel] = sorn::testing::readFile(it->path().string());
  }
  return tree;
}

void writeTree(const std::string& top, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    if (content)
      sorn::testing::writeFile(top + "/" + path, *content);
    else
      fs::create_directories(top + "/" + path);
  }
}

DiskModel::DiskModel(const std::string& top,
                     const std::function<bool(const std::string& path)>& unflushed)
    : top_(slashed(top)) {
  // Node 0 is the top folder, added to current_ through newNode and to base_ by hand; its path is
  // empty.
  newNode(true);
  base_.resize(1);
  base_[0].folder = true;
  // Each path's node id. scanTree's map is sorted, and a folder's path is a prefix of its
  // children's paths, so every folder gets an id before ids.at looks it up for its entries.
  std::map<std::string, int> ids{{"", 0}};
  for (const auto& [path, content] : scanTree(top)) {
    const auto slash = path.rfind('/');
    const int folder = ids.at(slash == std::string::npos ? "" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int node = newNode(!content);
    ids[path] = node;
    // base_ grows alongside current_ so node ids index both; an unflushed node exists in base_ but
    // is linked nowhere, so only its Link change places it.
    base_.resize(current_.size());
    base_[node].folder = !content;
    // Unflushed entries enter the log before the first cut point, so statesAt can undo them along
    // with their folder; their data is an unflushed Write and can be lost even when the entry
    // stays. A child of an unflushed folder is undone with it, because its Link names a lost
    // folder.
    if (unflushed(path)) {
      change({.kind = Change::Kind::Link, .folder = folder, .name = name, .node = node});
      if (content)
        change({.kind = Change::Kind::Write, .node = node, .data = *content});
      continue;
    }
    base_[folder].entries[name] = node;
    current_[folder].entries[name] = node;
    paths_[node] = path;
    if (content)
      base_[node].data = current_[node].data = *content;
  }
  // Cut 0 comes before any operation, and its changes are only the unflushed entries.
  cuts_.push_back(changes_.size());
  described_.push_back("before the first operation");
}

// Only current_ and paths_ grow here; statesAt sizes its copy of base_ up to current_.
int DiskModel::newNode(bool folder) {
  current_.push_back({folder, {}, {}});
  paths_.emplace_back();
  return static_cast<int>(current_.size()) - 1;
}

// Flush changes leave current_ as it is; they only mark places in the log that statesAt reads.
void DiskModel::change(Change c) {
  using K = Change::Kind;
  switch (c.kind) {
    case K::Link:
      current_[c.folder].entries[c.name] = c.node;
      // The path is fixed when linked and a later Move leaves it unchanged; it serves messages
      // only.
      paths_[c.node] = c.folder == 0 ? c.name : paths_[c.folder] + "/" + c.name;
      break;
    case K::Unlink:
      current_[c.folder].entries.erase(c.name);
      break;
    case K::Move:
      current_[c.folder].entries.erase(c.name);
      current_[c.toFolder].entries[c.toName] = c.node;
      break;
    case K::Write:
      current_[c.node].data = c.data;
      break;
    case K::FlushFolder:
    case K::FlushAll:
      break;
  }
  changes_.push_back(std::move(c));
}

// Walks from node 0 one name at a time. For top "/r" and "/r/a/b", where a is a folder without b,
// the result is folder a, name "b", node -1. A missing middle name, or one naming a file, leaves
// folder at -1.
DiskModel::Place DiskModel::resolve(const std::string& absolute) const {
  Place place;
  // A path outside top_, including top_ itself, fails the test and returns an empty Place.
  if (!absolute.starts_with(top_ + "/")) {
    ADD_FAILURE() << "outside the modelled folder: " << absolute;
    return place;
  }
  int at = 0;
  std::string rest = absolute.substr(top_.size() + 1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    const auto it = current_[at].entries.find(name);
    if (slash == std::string::npos) {
      place.folder = at;
      place.name = name;
      place.node = it == current_[at].entries.end() ? -1 : it->second;
      return place;
    }
    if (it == current_[at].entries.end() || !current_[it->second].folder)
      return place;
    at = it->second;
    rest = rest.substr(slash + 1);
  }
}

// Works like a recursive mkdir: when the parent is missing it makes the parent first and resolves
// again. An existing node is returned even if it is a file.
int DiskModel::makeFolders(const std::string& absolute) {
  Place place = resolve(absolute);
  if (place.node >= 0)
    return place.node;
  if (place.folder < 0) {
    makeFolders(absolute.substr(0, absolute.rfind('/')));
    place = resolve(absolute);
  }
  // Each new folder is a Link change, so a cut can undo it.
  const int node = newNode(true);
  change({.kind = Change::Kind::Link, .folder = place.folder, .name = place.name, .node = node});
  return node;
}

void DiskModel::apply(const FileOpDone& native) {
  const std::string path = slashed(native.path), target = slashed(native.target);
  const FileOpDone done{native.op, path, target, native.bytes};
  using K = Change::Kind;
  // A failed check means the model cannot follow the engine; the change is skipped, but a cut
  // point is still added.
  auto expect = [&](bool ok) {
    if (!ok)
      ADD_FAILURE() << "the model cannot follow an operation on " << done.path;
    return ok;
  };
  switch (done.op) {
    case FileOp::WriteFile:
    case FileOp::CopyFile: {
      const bool copy = done.op == FileOp::CopyFile;
      // A write takes its bytes from the operation, while a copy takes the source's data as the
      // model holds it and makes the target's parent folders first.
      std::string data(done.bytes);
      if (copy) {
        const Place source = resolve(done.path);
        if (!expect(source.node >= 0))
          break;
        data = current_[source.node].data;
        makeFolders(done.target.substr(0, done.target.rfind('/')));
      }
      const Place place = resolve(copy ? done.target : done.path);
      if (!expect(place.folder >= 0))
        break;
      // An existing file is overwritten in place without a new Link; a new file gets a Link, then
      // a Write.
      int node = place.node;
      if (node < 0) {
        node = newNode(false);
        change({.kind = K::Link, .folder = place.folder, .name = place.name, .node = node});
      }
      // A record is written and flushed; a copy is not flushed.
      change({.kind = K::Write, .node = node, .data = std::move(data), .flushed = !copy});
      break;
    }
    case FileOp::Rename: {
      const Place from = resolve(done.path), to = resolve(done.target);
      // A rename onto an existing name replaces the entry; the replaced node just becomes
      // unreachable.
      if (expect(from.node >= 0 && to.folder >= 0))
        change({.kind = K::Move,
                .folder = from.folder,
                .name = from.name,
                .node = from.node,
                .toFolder = to.folder,
                .toName = to.name});
      break;
    }
    case FileOp::Remove: {
      const Place place = resolve(done.path);
      // Only existing entries can be removed, and for folders only empty ones.
      if (expect(place.node >= 0 && current_[place.node].entries.empty()))
        change({.kind = K::Unlink, .folder = place.folder, .name = place.name, .node = place.node});
      break;
    }
    case FileOp::MakeDirs:
      makeFolders(done.path);
      break;
    case FileOp::SyncDirectory: {
      const Place place = resolve(done.path);
      if (expect(place.node >= 0 && current_[place.node].folder))
        change({.kind = K::FlushFolder, .node = place.node});
      break;
    }
    case FileOp::SyncFileSystem:
      change({.kind = K::FlushAll});
      break;
    case FileOp::Read:
      break;
  }
  // Every operation, Read and failed checks included, adds one cut point, so cut k falls right
  // after the k-th operation.
  cuts_.push_back(changes_.size());
  // Indexed by FileOp's numeric value, so the order of this array must follow the FileOp enum.
  static const char* const kNames[] = {"read",   "write", "copy",         "rename",
                                       "remove", "mkdir", "flush folder", "flush file system"};
  described_.push_back(std::string("after ") + kNames[static_cast<int>(done.op)] + " " +
                       done.path.substr(std::min(done.path.size(), top_.size() + 1)) +
                       (done.target.empty() ? "" : " -> " + done.target.substr(top_.size() + 1)));
}

Tree DiskModel::current() const {
  // No node is marked lost, so every file shows its latest data.
  return treeOf(current_, std::vector<bool>(current_.size()), false);
}

std::string DiskModel::describe(size_t point) const {
  return described_.at(point);
}

// Walks from node 0, so nodes not reachable from it are missing from the tree. A lost file is
// empty, or zeros as long as its last write. The depth limit stops a replay whose moves put a
// folder inside itself.
Tree DiskModel::treeOf(const std::vector<Node>& nodes, const std::vector<bool>& lost,
                       bool zeroFilled) const {
  Tree tree;
  std::function<void(int, const std::string&, int)> walk =
      [&](int folder, const std::string& prefix, int depth) {
        if (depth > 64) {
          ADD_FAILURE() << "a folder inside itself at " << prefix;
          return;
        }
        for (const auto& [name, node] : nodes[folder].entries) {
          const std::string path = prefix.empty() ? name : prefix + "/" + name;
          if (nodes[node].folder) {
            tree[path] = std::nullopt;
            walk(node, path, depth + 1);
          } else if (lost[node]) {
            tree[path] = zeroFilled ? std::string(nodes[node].data.size(), '\0') : std::string();
          } else {
            tree[path] = nodes[node].data;
          }
        }
      };
  walk(0, "", 0);
  return tree;
}

std::vector<DiskModel::CutState> DiskModel::statesAt(size_t point) const {
  using K = Change::Kind;
  const size_t end = cuts_.at(point);
  // For each entry change, its folders not flushed since; and which data is not flushed.
  std::vector<std::vector<int>> open(end);
  std::vector<bool> lost(current_.size());
  for (size_t i = 0; i < end; ++i) {
    const Change& c = changes_[i];
    switch (c.kind) {
      case K::Link:
      case K::Unlink:
        open[i] = {c.folder};
        break;
      case K::Move:
        open[i] = {c.folder};
        if (c.toFolder != c.folder)
          open[i].push_back(c.toFolder);
        break;
      case K::Write:
        // Only the latest write counts, so a flushed write after an unflushed one clears the loss.
        lost[c.node] = !c.flushed;
        break;
      case K::FlushFolder:
        for (size_t j = 0; j < i; ++j)
          std::erase(open[j], c.node);
        break;
      case K::FlushAll:
        for (size_t j = 0; j < i; ++j)
          open[j].clear();
        std::fill(lost.begin(), lost.end(), false);
        break;
    }
  }
  // Each distinct folder with open changes becomes one bit of mask; three folders give eight
  // combinations.
  std::vector<int> pending;
  for (const auto& folders : open)
    pending.insert(pending.end(), folders.begin(), folders.end());
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  // Beyond this the sweep would take hours: the engine would have to be missing its flushes.
  if (pending.size() > 16) {
    ADD_FAILURE() << pending.size() << " folders with unflushed changes " << describe(point);
    return {};
  }

  std::vector<CutState> states;
  std::set<std::vector<bool>> replayed;
  std::set<Tree> seen;
  for (uint32_t mask = 0; mask < (uint32_t{1} << pending.size()); ++mask) {
    // The bit of a folder is its position in the sorted pending list, found by binary search.
    auto undone = [&](int folder) {
      const auto at = std::lower_bound(pending.begin(), pending.end(), folder) - pending.begin();
      return (mask >> at) & 1;
    };
    // A change is undone with its folder, and so is every later change of the same entry, of
    // the same node, or inside a folder whose creation was undone: they depended on it.
    std::vector<bool> skip(end);
    std::set<int> lostNodes;
    std::set<std::pair<int, std::string>> lostEntries;
    for (size_t i = 0; i < end; ++i) {
      const Change& c = changes_[i];
      if (c.kind != K::Link && c.kind != K::Unlink && c.kind != K::Move)
        continue;
      skip[i] = std::any_of(open[i].begin(), open[i].end(), undone) || lostNodes.contains(c.node) ||
                lostNodes.contains(c.folder) || lostEntries.contains({c.folder, c.name}) ||
                (c.kind == K::Move &&
                 (lostNodes.contains(c.toFolder) || lostEntries.contains({c.toFolder, c.toName})));
      if (!skip[i])
        continue;
      lostNodes.insert(c.node);
      lostEntries.insert({c.folder, c.name});
      if (c.kind == K::Move)
        lostEntries.insert({c.toFolder, c.toName});
    }
    // Different masks can skip the same changes, for example when dependencies already skip a
    // folder's changes; such replays would be identical, so only the first is built.
    if (!replayed.insert(skip).second)
      continue;

    // Replay starts from base_; nodes made later start empty but keep their kind from current_.
    // Every Write is replayed, since lost data is modelled only through lost.
    std::vector<Node> nodes = base_;
    nodes.resize(current_.size());
    for (size_t i = base_.size(); i < nodes.size(); ++i)
      nodes[i].folder = current_[i].folder;
    for (size_t i = 0; i < end; ++i) {
      const Change& c = changes_[i];
      if (c.kind == K::Write) {
        nodes[c.node].data = c.data;
        continue;
      }
      if (skip[i] || c.kind == K::FlushFolder || c.kind == K::FlushAll)
        continue;
      auto& entries = nodes[c.folder].entries;
      const auto it = entries.find(c.name);
      // An unlink or move acts on the node it acted on when it happened, or not at all.
      const bool same = it != entries.end() && it->second == c.node;
      // A Link sets the entry whatever it held before.
      if (c.kind == K::Link) {
        entries[c.name] = c.node;
      } else if (c.kind == K::Unlink && same) {
        entries.erase(it);
      } else if (c.kind == K::Move && same) {
        entries.erase(it);
        nodes[c.toFolder].entries[c.toName] = c.node;
      }
    }
    // Lists the folders this mask undoes, for messages.
    std::string folders;
    for (size_t b = 0; b < pending.size(); ++b) {
      if ((mask >> b) & 1)
        folders += (folders.empty() ? "" : ", ") + paths_[pending[b]] + "/";
    }
    // Each replay gives up to two trees, lost data as empty files and as zeros; seen drops trees
    // already produced by earlier masks.
    for (bool zeroFilled : {false, true}) {
      Tree tree = treeOf(nodes, lost, zeroFilled);
      if (seen.insert(tree).second)
        states.push_back(
            {std::move(tree), folders.empty() ? "nothing undone" : "undone " + folders});
    }
  }
  return states;
}

}  // namespace sorn::engine::crashtest
