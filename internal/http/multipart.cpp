#include "internal/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/common/fs.h"
#include "internal/http/mime.h"

namespace orventa::http {
namespace {

// Room for the longest header line and for several delimiters, and for
// content in steps large enough that a file gets few, large writes.
constexpr std::size_t kBufferSize = 1 << 20;
// Content handed out at once when the body has that much ready: the reader
// fills its buffer up to this before it answers.
constexpr std::size_t kContentStep = 512 << 10;
// Part reads of at least this many bytes, with nothing read ahead, take the
// body straight into the reader's memory rather than through the buffer.
constexpr std::size_t kDirectRead = 64 << 10;
// Longest delimiter line read between parts.
constexpr std::size_t kMaxDelimiterLine = 32 << 10;
// Longest boundary accepted (RFC 2046 asks for at most 70 characters).
constexpr std::size_t kMaxBoundary = 200;

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipLWSP(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimLWSP(std::string_view s) {
  s = SkipLWSP(s);
  while (!s.empty() && IsLWSP(s.back())) s.remove_suffix(1);
  return s;
}

// Quotes a line for an error message, control bytes escaped.
std::string QuoteLine(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s.substr(0, 100)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// The last element of a slash-separated path, trailing slashes ignored; "/"
// for a path of slashes only.
std::string BaseName(std::string_view p) {
  if (p.empty()) return {};
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

class RequestBody final : public BodyReader {
 public:
  explicit RequestBody(Request& req) : req_(req) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return req_.ReadBody(buf, n); }

 private:
  Request& req_;
};

std::string ErrnoText(std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(errno);
  return msg;
}

// An unnamed file in dir: never visible under a name, gone when closed.
Result<fs::UniqueFd> CreateUnnamedFile(const std::string& dir) {
  auto fd = fs::OpenUnnamed(dir);
  if (!fd) {
    errno = fd.error();
    return Fail(ErrnoText("multipart: create temporary file"));
  }
  return std::move(*fd);
}

Status WriteAll(int fd, const char* data, std::size_t n) {
  if (const int err = fs::WriteAll(fd, data, n); err != 0) {
    errno = err;
    return Fail(ErrnoText("multipart: write temporary file"));
  }
  return Ok();
}

// Where a stretch of a part's bytes surely stops being content, and
// whether a delimiter (line break, "--", boundary) begins right there.
struct ContentScan {
  std::size_t safe_end = 0;
  bool delimiter = false;
};

// +1 when the delimiter at `at` really is one (followed by white space, a
// line break or "--"), -1 when it is part of the content, 0 when the bytes
// that decide have not arrived yet.
int MatchAfterDelimiter(const char* data, std::size_t at, std::size_t end, bool eof, std::size_t delim_size) {
  const std::size_t pos = at + delim_size;
  if (pos >= end) return eof ? +1 : 0;
  const char c = data[pos];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (pos + 1 >= end) return eof ? -1 : 0;
    return data[pos + 1] == '-' ? +1 : -1;
  }
  return -1;
}

// Scans data[from, end); eof: nothing follows end. memmem finds whole
// delimiters (it skips along the content, where stopping at each candidate
// first byte would stop every few hundred bytes of binary data), then the
// last bytes are checked for the start of one.
ContentScan ScanForDelimiter(const char* data, std::size_t from, std::size_t end, bool eof, std::string_view delim) {
  while (from < end) {
    const void* hit = ::memmem(data + from, end - from, delim.data(), delim.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const int m = MatchAfterDelimiter(data, at, end, eof, delim.size());
    if (m >= 0) return ContentScan{at, m > 0};
    from = at + 1;
  }
  // A delimiter may begin in the last bytes and end in bytes not yet read.
  std::size_t tail = std::max(from, end >= delim.size() ? end - delim.size() + 1 : std::size_t{0});
  for (;;) {
    const void* hit = tail < end ? std::memchr(data + tail, delim.front(), end - tail) : nullptr;
    if (hit == nullptr) return ContentScan{end, false};
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (std::memcmp(data + at, delim.data(), end - at) == 0) return ContentScan{eof ? end : at, false};
    tail = at + 1;
  }
}

}  // namespace

// ---- Part -----------------------------------------------------------------

std::string Part::FileName() const { return BaseName(file_name_); }

Result<std::size_t> Part::Read(char* buf, std::size_t n) {
  if (reader_ == nullptr) return std::size_t{0};
  if (auto direct = reader_->ReadDirect(generation_, buf, n)) return *direct;
  auto bytes = Next(n);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->empty()) std::memcpy(buf, bytes->data(), bytes->size());
  return bytes->size();
}

Result<std::string_view> Part::Next(std::size_t max) {
  if (reader_ == nullptr) return std::string_view();
  return reader_->PartBytes(generation_, max);
}

// ---- MultipartReader ------------------------------------------------------

MultipartReader::MultipartReader(BodyReader& src, std::string boundary)
    : src_(&src),
      dash_boundary_("--" + boundary),
      nl_dash_boundary_("\r\n--" + boundary),
      buf_(kBufferSize) {}

Result<std::unique_ptr<MultipartReader>> MultipartReader::ForRequest(Request& req) {
  const auto ct = req.Header("Content-Type");
  if (!ct || ct->empty()) return Fail(ErrNotMultipart);
  auto mt = ParseMediaType(*ct);
  if (!mt || mt->type != "multipart/form-data") return Fail(ErrNotMultipart);
  const auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return Fail(ErrMissingBoundary);
  if (it->second.size() > kMaxBoundary) return Fail("multipart: boundary too long");
  auto body = std::make_unique<RequestBody>(req);
  auto reader = std::make_unique<MultipartReader>(*body, it->second);
  reader->owned_src_ = std::move(body);
  return reader;
}

std::unexpected<Error> MultipartReader::Stop(const Error& err) {
  if (!failed_) failed_ = err;
  state_ = State::kDone;
  return std::unexpected(*failed_);
}

Status MultipartReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    safe_end_ = safe_end_ > begin_ ? safe_end_ - begin_ : 0;
    begin_ = 0;
  }
  if (eof_ || end_ == buf_.size()) return Ok();
  auto n = src_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
  }
  return Ok();
}

// A line with its line feed; *complete is false when the body ended first
// (the line is then whatever was left).
Result<std::string> MultipartReader::ReadLine(std::size_t max, bool* complete) {
  std::size_t scanned = 0;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const char* from = start + scanned;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned));
    if (lf != nullptr) {
      const auto len = static_cast<std::size_t>(lf - start) + 1;
      if (len > max) return Fail(ErrMessageTooLarge);
      std::string line(start, len);
      begin_ += len;
      *complete = true;
      return line;
    }
    scanned = end_ - begin_;
    if (scanned > max) return Fail(ErrMessageTooLarge);
    if (eof_) {
      std::string line(start, scanned);
      begin_ = end_;
      *complete = false;
      return line;
    }
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
}

bool MultipartReader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
  // Some senders end lines with a bare line feed; the first delimiter
  // tells which kind this body uses.
  if (parts_read_ == 0 && rest == "\n" && nl_ == "\r\n") {
    nl_ = "\n";
    nl_dash_boundary_.erase(0, 1);
  }
  return rest == nl_;
}

bool MultipartReader::IsFinalLine(std::string_view line) const {
  if (!line.starts_with(dash_boundary_) || !line.substr(dash_boundary_.size()).starts_with("--")) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

Result<HeaderMap> MultipartReader::ReadHeaders() {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t total = 0;
  for (;;) {
    bool complete = false;
    auto line = ReadLine(kMaxPartHeaderBytes - total, &complete);
    if (!line) return std::unexpected(line.error());
    if (!complete) return Fail(ErrMultipartEOF);
    total += line->size();
    std::string_view l = *line;
    l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    if (IsLWSP(l.front())) {
      // A folded line continues the previous field.
      if (fields.empty()) return Fail("malformed MIME header initial line: " + QuoteLine(l));
      fields.back().second += ' ';
      fields.back().second += TrimLWSP(l);
      continue;
    }
    const auto colon = l.find(':');
    const std::string_view key = colon == std::string_view::npos ? std::string_view() : l.substr(0, colon);
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
      return Fail("malformed MIME header line: " + QuoteLine(l));
    }
    fields.emplace_back(std::string(key), std::string(TrimLWSP(l.substr(colon + 1))));
  }
  HeaderMap h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

Result<std::optional<Part>> MultipartReader::NextPart() {
  if (failed_) return std::unexpected(*failed_);
  if (state_ == State::kDone) return std::optional<Part>();

  if (state_ == State::kInPart) {
    while (!part_done_) {
      auto n = PartBytes(generation_, kBufferSize);
      if (!n) return std::unexpected(n.error());
    }
    // The body ended in front of line break + delimiter; the line break
    // belongs to the delimiter.
    begin_ += nl_.size();
  }
  const bool after_part = state_ == State::kInPart;
  ++generation_;
  state_ = State::kStart;

  for (;;) {
    bool complete = false;
    auto line = ReadLine(kMaxDelimiterLine, &complete);
    if (!line) return Stop(line.error());
    if (!complete) {
      if (IsFinalLine(*line)) {
        state_ = State::kDone;
        return std::optional<Part>();
      }
      return Stop(parts_read_ == 0 ? Error("multipart: NextPart: EOF") : ErrMultipartEOF);
    }
    if (IsDelimiterLine(*line)) {
      if (++parts_read_ > kMaxParts) return Stop(ErrMessageTooLarge);
      auto header = ReadHeaders();
      if (!header) return Stop(header.error());
      Part part;
      part.reader_ = this;
      part.generation_ = generation_;
      part.header_ = std::move(*header);
      if (auto cd = part.header_.Get("Content-Disposition")) {
        if (auto mt = ParseMediaType(*cd)) {
          if (mt->type == "form-data") {
            if (auto it = mt->params.find("name"); it != mt->params.end()) part.form_name_ = it->second;
          }
          if (auto it = mt->params.find("filename"); it != mt->params.end()) part.file_name_ = it->second;
        }
      }
      state_ = State::kInPart;
      part_done_ = false;
      safe_end_ = begin_;
      delimiter_at_safe_end_ = false;
      return std::optional<Part>(std::move(part));
    }
    if (IsFinalLine(*line)) {
      state_ = State::kDone;
      return std::optional<Part>();
    }
    if (after_part) return Stop(Error("multipart: expecting a new Part; got line " + QuoteLine(*line)));
    // Anything before the first delimiter is preamble.
  }
}

std::optional<Result<std::size_t>> MultipartReader::ReadDirect(std::uint64_t generation, char* buf, std::size_t n) {
  if (n < kDirectRead || failed_ || generation != generation_ || state_ != State::kInPart || part_done_ ||
      begin_ != end_ || eof_) {
    return std::nullopt;
  }
  auto got = src_->Read(buf, std::min(n, buf_.size()));
  if (!got) return Stop(got.error());
  if (*got == 0) {
    eof_ = true;
    return std::nullopt;
  }
  // What may be a delimiter, and all after it, goes to the buffer, where
  // the usual path reads it.
  const ContentScan scan = ScanForDelimiter(buf, 0, *got, false, nl_dash_boundary_);
  begin_ = 0;
  end_ = *got - scan.safe_end;
  safe_end_ = 0;
  delimiter_at_safe_end_ = false;
  if (end_ > 0) std::memcpy(buf_.data(), buf + scan.safe_end, end_);
  if (scan.safe_end == 0) return std::nullopt;
  return scan.safe_end;
}

Result<std::string_view> MultipartReader::PartBytes(std::uint64_t generation, std::size_t max) {
  if (failed_) return std::unexpected(*failed_);
  if (generation != generation_ || state_ != State::kInPart) return Fail("multipart: part read after the next one began");
  if (part_done_ || max == 0) return std::string_view();
  for (;;) {
    ScanContent();
    const std::size_t ready = safe_end_ - begin_;
    // Gather a large step while the body has more: fewer, larger writes
    // downstream. Stop at a delimiter, the body's end or a full buffer.
    const bool more = !delimiter_at_safe_end_ && !eof_ && (begin_ > 0 || end_ < buf_.size());
    if (ready > 0 && (ready >= std::min(max, kContentStep) || !more)) {
      const std::size_t k = std::min(max, ready);
      const std::string_view out(buf_.data() + begin_, k);
      begin_ += k;
      return out;
    }
    if (ready == 0 && delimiter_at_safe_end_) {
      part_done_ = true;
      return std::string_view();
    }
    if (ready == 0 && eof_) return Stop(ErrMultipartEOF);
    if (auto st = Fill(); !st) return Stop(st.error());
  }
}

// Finds how far from begin_ the buffer surely holds content, and whether a
// delimiter follows right there. The scan picks up where the last one
// ended.
void MultipartReader::ScanContent() {
  if (delimiter_at_safe_end_ && safe_end_ >= begin_) return;
  const std::size_t from = std::max(begin_, safe_end_);
  const ContentScan scan = ScanForDelimiter(buf_.data(), from, end_, eof_, nl_dash_boundary_);
  safe_end_ = scan.safe_end;
  delimiter_at_safe_end_ = scan.delimiter;
}

// ---- Forms ----------------------------------------------------------------

Result<std::size_t> FormFileReader::Read(char* buf, std::size_t n) {
  if (fd_.Get() < 0) {
    const std::size_t k = std::min(n, memory_.size() - pos_);
    std::memcpy(buf, memory_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::size_t got = 0;
  if (const int err = fs::ReadFull(fd_.Get(), buf, n, got); err != 0) {
    errno = err;
    return Fail(ErrnoText("multipart: read temporary file"));
  }
  return got;
}

Result<std::unique_ptr<FormFileReader>> FormFile::Open() const {
  if (InMemory()) return std::make_unique<FormFileReader>(std::string_view(memory_));
  // A fresh descriptor of the same unnamed file, with its own offset.
  const std::string self = "/proc/self/fd/" + std::to_string(file_.Get());
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fd = ::fcntl(file_.Get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      if (fd >= 0) ::close(fd);
      return Fail(ErrnoText("multipart: open temporary file"));
    }
  }
  return std::make_unique<FormFileReader>(fs::UniqueFd(fd));
}

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.FormName() == name) return &f;
  }
  return nullptr;
}

StreamedForm::StreamedForm(MultipartReader& reader, std::size_t max_memory, std::string temp_dir)
    : reader_(reader), temp_dir_(std::move(temp_dir)), value_budget_(kMaxFormValueBytes), memory_budget_(max_memory) {
  if (temp_dir_.empty()) {
    const char* env = std::getenv("TMPDIR");
    temp_dir_ = env != nullptr && *env != '\0' ? env : "/tmp";
  }
}

Status StreamedForm::keep(Part& part, bool keepFiles) {
  if (part.FormName().empty()) return Ok();
  const std::string file_name = part.FileName();

  // Reads the part into out, stopping once it holds more than limit
  // bytes; whether the part ended.
  auto read_upto = [&](std::string& out, std::size_t limit) -> Result<bool> {
    for (;;) {
      const std::size_t want = limit + 1 - std::min(limit + 1, out.size());
      if (want == 0) return false;
      auto bytes = part.Next(want);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->empty()) return true;
      out.append(*bytes);
    }
  };

  if (file_name.empty()) {
    std::string value;
    auto ended = read_upto(value, value_budget_);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended || value.size() > value_budget_) return Fail(ErrMessageTooLarge);
    value_budget_ -= value.size();
    form_.values.emplace_back(part.FormName(), std::move(value));
    return Ok();
  }
  // A dropped file part is skipped by the next NextPart.
  if (!keepFiles) return Ok();

  FormFile file;
  file.form_name_ = part.FormName();
  file.file_name_ = file_name;
  file.header_ = part.Header();
  auto ended = read_upto(file.memory_, memory_budget_);
  if (!ended) return std::unexpected(ended.error());
  if (*ended && file.memory_.size() <= memory_budget_) {
    memory_budget_ -= file.memory_.size();
    file.size_ = file.memory_.size();
  } else {
    // Too big for memory: the whole part goes to a temporary file.
    auto fd = CreateUnnamedFile(temp_dir_);
    if (!fd) return std::unexpected(fd.error());
    file.file_ = std::move(*fd);
    if (auto st = WriteAll(file.file_.Get(), file.memory_.data(), file.memory_.size()); !st) {
      return std::unexpected(st.error());
    }
    std::uint64_t size = file.memory_.size();
    std::string().swap(file.memory_);
    // Straight from the reader's buffer to the file, in large writes.
    for (;;) {
      auto bytes = part.Next(kBufferSize);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->empty()) break;
      if (auto st = WriteAll(file.file_.Get(), bytes->data(), bytes->size()); !st) {
        return std::unexpected(st.error());
      }
      size += bytes->size();
    }
    file.size_ = size;
  }
  form_.files.push_back(std::move(file));
  return Ok();
}

Status StreamedForm::Open(std::string_view file_field) {
  for (;;) {
    auto next = reader_.NextPart();
    if (!next) return Fail(next.error());
    if (!*next) {
      rest_read_ = true;
      return Ok();
    }
    Part& part = **next;
    if (!file_field.empty() && part.FormName() == file_field && !part.FileName().empty()) {
      file_name_ = part.FileName();
      part_ = std::move(part);
      return Ok();
    }
    if (auto st = keep(part, true); !st) return st;
  }
}

Status StreamedForm::readRest(bool keepFiles) {
  while (!rest_read_) {
    auto next = reader_.NextPart();
    if (!next) return Fail(next.error());
    if (!*next) {
      rest_read_ = true;
      break;
    }
    if (auto st = keep(**next, keepFiles); !st) return st;
  }
  return Ok();
}

Result<std::size_t> StreamedForm::Read(char* buf, std::size_t n) {
  if (failed_) return Fail(*failed_);
  if (!part_ || n == 0) return std::size_t{0};
  if (!rest_read_) {
    auto got = part_->Read(buf, n);
    if (got && *got > 0) {
      size_ += *got;
      return got;
    }
    Status st = got ? readRest(false) : Status(Fail(got.error()));
    if (!st) {
      failed_ = st.error();
      return Fail(st.error());
    }
  }
  return std::size_t{0};
}

Status StreamedForm::ReadRest() {
  if (failed_) return Fail(*failed_);
  Status st = Ok();
  if (part_ && size_ > 0) st = Fail("multipart: part read after the next one began");
  if (st && part_ && !rest_read_) st = keep(*part_, true);
  if (st) st = readRest(true);
  part_.reset();
  if (!st) failed_ = st.error();
  return st;
}

Result<MultipartForm> ReadMultipartForm(MultipartReader& reader, std::size_t max_memory,
                                        const std::string& temp_dir) {
  StreamedForm form(reader, max_memory, temp_dir);
  if (auto st = form.Open({}); !st) return Fail(st.error());
  if (auto st = form.ReadRest(); !st) return Fail(st.error());
  return std::move(form.form_);
}

Result<MultipartForm> ParseMultipartForm(Request& req, std::size_t max_memory, const std::string& temp_dir) {
  auto reader = MultipartReader::ForRequest(req);
  if (!reader) return std::unexpected(reader.error());
  return ReadMultipartForm(**reader, max_memory, temp_dir);
}

}  // namespace orventa::http
