#include "internal/file/name_index.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include "internal/common/case_fold.h"
#include "internal/common/path.h"
#include "internal/file/paths.h"

namespace orventa::file {

namespace {

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bounds of the paths strictly below rel in byte order: "rel/" up to
// "rel0" ('0' follows '/').
std::string belowFrom(std::string_view rel) { return std::string(rel) + "/"; }
std::string belowTo(std::string_view rel) { return std::string(rel) + "0"; }

// rel and the folders above it, the deepest first.
std::vector<std::string> selfAndParents(std::string_view rel) {
  std::vector<std::string> out;
  std::string p(rel);
  while (!p.empty()) {
    out.push_back(p);
    const std::size_t slash = p.rfind('/');
    p = slash == std::string::npos ? std::string() : p.substr(0, slash);
  }
  return out;
}

Status upsertName(meta::Conn& conn, std::int64_t user, std::string_view rel, const storage::FileInfo& info,
                  std::int64_t now) {
  const std::string name = path::Base(rel);
  auto r = conn.Exec(
      "INSERT INTO file_names (user_id, path, name, folded, is_dir, size, mod_time_ns, indexed_at_ns) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(user_id, path) DO UPDATE SET name = excluded.name, "
      "folded = excluded.folded, is_dir = excluded.is_dir, size = excluded.size, "
      "mod_time_ns = excluded.mod_time_ns, indexed_at_ns = excluded.indexed_at_ns",
      {meta::Arg(user), meta::Arg(rel), meta::Arg(name), meta::Arg(FoldCase(name, CaseFolding::kNames)),
       meta::Arg(info.IsDir), meta::Arg(info.Size), meta::Arg(info.ModTime), meta::Arg(now)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status removeTree(meta::Conn& conn, std::int64_t user, std::string_view rel) {
  auto r = rel.empty() ? conn.Exec("DELETE FROM file_names WHERE user_id = ?1", {meta::Arg(user)})
                       : conn.Exec(
                             "DELETE FROM file_names WHERE user_id = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))",
                             {meta::Arg(user), meta::Arg(rel), meta::Arg(belowFrom(rel)), meta::Arg(belowTo(rel))});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Result<std::vector<NameHit>> NameIndex::Search(std::int64_t user, std::string_view folder, std::string_view query,
                                              int limit) {
  std::vector<NameHit> hits;
  const auto collect = [&](const meta::Row& row) {
    NameHit h;
    h.Path = row.Text(0);
    h.Info.Name = row.Text(1);
    h.Info.Size = row.Int64(2);
    h.Info.IsDir = row.Int64(3) != 0;
    h.Info.ModTime = row.Int64(4);
    hits.push_back(std::move(h));
    return true;
  };
  // A scan of the user's rows (or of the folder's range of them) with a
  // byte search in each folded name costs a few tens of milliseconds per
  // 100,000 names and serves queries of any length alike.
  const std::string folded = FoldCase(query, CaseFolding::kNames);
  Status s = folder.empty()
                 ? db_.Query("SELECT path, name, size, is_dir, mod_time_ns FROM file_names "
                             "WHERE user_id = ?1 AND instr(folded, ?2) > 0 "
                             "ORDER BY mod_time_ns DESC, path LIMIT ?3",
                             {meta::Arg(user), meta::Arg(folded), meta::Arg(limit)}, collect)
                 : db_.Query("SELECT path, name, size, is_dir, mod_time_ns FROM file_names "
                             "WHERE user_id = ?1 AND path >= ?4 AND path < ?5 AND instr(folded, ?2) > 0 "
                             "ORDER BY mod_time_ns DESC, path LIMIT ?3",
                             {meta::Arg(user), meta::Arg(folded), meta::Arg(limit), meta::Arg(belowFrom(folder)),
                              meta::Arg(belowTo(folder))},
                             collect);
  if (!s) return Fail(s.error());
  return hits;
}

void NameIndex::refresh(const Context& ctx, std::int64_t user, std::string_view rel) {
  struct found {
    std::string path;
    std::optional<storage::FileInfo> info;  // nullopt: gone
  };
  std::vector<found> seen;
  for (std::string& p : selfAndParents(rel)) {
    auto info = store_.Stat(ctx, user, p);
    if (info) {
      seen.push_back({std::move(p), *info});
    } else if (info.error().Is(storage::ErrNotFound)) {
      seen.push_back({std::move(p), std::nullopt});
    }
  }
  const std::int64_t now = wallNanos();
  // Failures leave the index behind the tree until the next scan.
  (void)db_.Transaction([&](meta::Conn& conn) -> Status {
    for (const found& f : seen) {
      if (auto s = f.info ? upsertName(conn, user, f.path, *f.info, now) : removeTree(conn, user, f.path); !s) {
        return s;
      }
    }
    return Ok();
  });
}

void NameIndex::FileStored(const Context& ctx, std::int64_t user, std::string_view path, std::int64_t) {
  refresh(ctx, user, cleanRelativePath(path));
}

void NameIndex::FolderMade(const Context& ctx, std::int64_t user, std::string_view path) {
  refresh(ctx, user, cleanRelativePath(path));
}

void NameIndex::PathRemoved(const Context& ctx, std::int64_t user, std::string_view path) {
  const std::string rel = cleanRelativePath(path);
  (void)db_.Transaction([&](meta::Conn& conn) { return removeTree(conn, user, rel); });
  // The folder that held it has a new modification time.
  if (!rel.empty()) refresh(ctx, user, path::Dir(rel) == "." ? "" : path::Dir(rel));
}

void NameIndex::TreeMoved(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) {
  const std::string src = cleanRelativePath(from);
  const std::string dst = cleanRelativePath(to);
  if (src.empty() || dst.empty() || src == dst) return;
  (void)db_.Transaction([&](meta::Conn& conn) -> Status {
    if (auto s = removeTree(conn, user, dst); !s) return s;
    // substr and length both count characters, so the tail after the old
    // prefix is cut right whatever the script.
    auto r = conn.Exec(
        "UPDATE file_names SET path = ?5 || substr(path, length(?2) + 1) "
        "WHERE user_id = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))",
        {meta::Arg(user), meta::Arg(src), meta::Arg(belowFrom(src)), meta::Arg(belowTo(src)), meta::Arg(dst)});
    if (!r) return Fail(r.error());
    return Ok();
  });
  // The moved entry's own row takes its new name; both folders changed.
  refresh(ctx, user, dst);
  const std::string srcParent = path::Dir(src);
  refresh(ctx, user, srcParent == "." ? "" : srcParent);
}

void NameIndex::TreeCopied(const Context& ctx, std::int64_t user, std::string_view from, std::string_view to) {
  const std::string src = cleanRelativePath(from);
  const std::string dst = cleanRelativePath(to);
  if (src.empty() || dst.empty() || src == dst) return;
  (void)db_.Transaction([&](meta::Conn& conn) { return removeTree(conn, user, dst); });
  // The copy's rows come from the copy itself, not from its source's rows:
  // its folders are new, links and writes in flight stay behind, and a
  // backend may give copied files times of their own. One folder is read
  // and written at a time; a failure leaves the rest to the next scan.
  std::vector<std::string> folders;
  if (auto top = store_.Stat(ctx, user, dst); top && top->IsDir) folders.push_back(dst);
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    // Listing makes a missing folder: one removed meanwhile is left so.
    if (auto here = store_.Stat(ctx, user, folder); !here || !here->IsDir) continue;
    auto children = store_.List(ctx, user, folder);
    if (!children) break;
    const std::int64_t now = wallNanos();
    (void)db_.Transaction([&](meta::Conn& conn) -> Status {
      for (const storage::FileInfo& child : *children) {
        const std::string rel = folder + "/" + child.Name;
        if (auto s = upsertName(conn, user, rel, child, now); !s) return s;
        if (child.IsDir) folders.push_back(rel);
      }
      return Ok();
    });
  }
  refresh(ctx, user, dst);
}

void NameIndex::TreeListed(const Context&, std::int64_t user, const storage::Tree& tree, std::int64_t startedAt) {
  struct want {
    storage::FileInfo info;
    bool keep = true;  // still to be written
  };
  std::unordered_map<std::string, want> wanted;
  wanted.reserve(tree.Entries.size() + tree.Folders.size());
  for (const storage::Entry& e : tree.Folders) wanted[e.Path] = {e.Info};
  for (const storage::Entry& e : tree.Entries) {
    wanted[e.Path] = {e.Info};
    // Backends without folders of their own: the folders a file implies.
    for (const std::string& p : selfAndParents(e.Path)) {
      if (p == e.Path || wanted.contains(p)) continue;
      storage::FileInfo dir;
      dir.Name = path::Base(p);
      dir.IsDir = true;
      dir.ModTime = e.Info.ModTime;
      wanted[p] = {dir};
    }
  }

  const std::int64_t now = wallNanos();
  (void)db_.Transaction([&](meta::Conn& conn) -> Status {
    std::vector<std::string> gone;
    auto q = conn.Query(
        "SELECT path, is_dir, size, mod_time_ns, indexed_at_ns, name, folded FROM file_names WHERE user_id = ?1",
        {meta::Arg(user)},
        [&](const meta::Row& row) {
          std::string p = row.Text(0);
          // A row written since the walk began knows better than the walk.
          const bool newer = row.Int64(4) >= startedAt;
          auto it = wanted.find(p);
          if (it == wanted.end()) {
            if (!newer) gone.push_back(std::move(p));
            return true;
          }
          const storage::FileInfo& i = it->second.info;
          // A row folded by an older release's narrower rules is rewritten.
          const bool same = (row.Int64(1) != 0) == i.IsDir && row.Int64(2) == i.Size && row.Int64(3) == i.ModTime &&
                            row.Text(6) == FoldCase(row.Text(5), CaseFolding::kNames);
          if (newer || same) {
            it->second.keep = false;
          }
          return true;
        });
    if (!q) return q;
    for (const std::string& p : gone) {
      auto r = conn.Exec("DELETE FROM file_names WHERE user_id = ?1 AND path = ?2", {meta::Arg(user), meta::Arg(p)});
      if (!r) return Fail(r.error());
    }
    for (const auto& [p, w] : wanted) {
      if (!w.keep) continue;
      if (auto s = upsertName(conn, user, p, w.info, now); !s) return s;
    }
    return Ok();
  });
}

}  // namespace orventa::file
