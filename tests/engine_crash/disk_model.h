#pragma once
// A model of one file system for working out what a power cut may leave on disk. It is loaded
// from a real folder, then fed every mutating operation and flush that the engine performed
// there (through the file-operation seam) and follows them in its own nodes; for any point
// between two operations it gives every state the disk may hold after a cut there. What a cut
// may lose is described in power_loss_test.cpp, whose rules this implements.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/fileops.h"

namespace sorn::engine::crashtest {

// A folder's contents by "/"-separated path below the top folder: a file's bytes, or nullopt
// for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

// Reads the real tree below `top` (regular files and folders only).
Tree scanTree(const std::string& top);
// Writes `tree` below the existing folder `top`.
void writeTree(const std::string& top, const Tree& tree);

class DiskModel {
 public:
  // Loads the tree below `top` as it is on disk. Entries for which `unflushed` holds (their
  // path below `top`) were created, and their data written, since the last flush: a cut may
  // still take them away.
  DiskModel(const std::string& top, const std::function<bool(const std::string& path)>& unflushed);

  // Follows one operation that succeeded; each ends at a new cut point.
  void apply(const FileOpDone& done);
  // The tree the operations so far have made, for comparing with the disk.
  Tree current() const;

  // Points at which a cut is modelled: before the first operation, and after each.
  size_t cutPoints() const { return cuts_.size(); }
  // Every state the disk may hold after a cut at `point`, once each.
  struct CutState {
    Tree tree;
    std::string undone;  // the folders whose changes were undone, for messages
  };
  std::vector<CutState> statesAt(size_t point) const;
  // A short description of what happened just before `point`.
  std::string describe(size_t point) const;

 private:
  struct Node {
    bool folder = false;
    std::string data;
    std::map<std::string, int> entries;
  };
  // One change of the model. Entry changes (Link, Unlink, Move) belong to their folders;
  // Write changes a file's data.
  struct Change {
    enum class Kind { Link, Unlink, Move, Write, FlushFolder, FlushAll } kind;
    int folder = -1;
    std::string name;
    int node = -1;
    int toFolder = -1;
    std::string toName;
    std::string data;
    bool flushed = false;
  };

  void change(Change c);  // records `c` and applies it to the current nodes
  int newNode(bool folder);
  // The node at `path` below the top (-1 when missing), with its folder and name.
  struct Place {
    int folder = -1;
    std::string name;
    int node = -1;
  };
  Place resolve(const std::string& absolute) const;
  int makeFolders(const std::string& absolute);
  Tree treeOf(const std::vector<Node>& nodes, const std::vector<bool>& lost, bool zeroFilled) const;

  std::string top_;
  std::vector<Node> base_;          // what is on disk before the first change
  std::vector<Node> current_;       // after every change so far
  std::vector<std::string> paths_;  // where each node was made, for messages
  std::vector<Change> changes_;
  std::vector<size_t> cuts_;  // number of changes made before each cut point
  std::vector<std::string> described_;
};

}  // namespace sorn::engine::crashtest
