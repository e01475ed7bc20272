// multipart/form-data request bodies, read as a stream.
//
// MultipartReader walks the parts one at a time and hands out each part's
// body as a stream, so a handler may copy a file part straight to storage.
// ParseMultipartForm reads a whole form: text fields into memory, file
// parts into memory up to a budget and into unnamed temporary files beyond
// it, which vanish with the form.
//
// Hostile bodies are bounded: part headers, the number of parts and the
// total size of text fields have limits; nothing grows without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"
#include "internal/http/headers.h"
#include "internal/http/request.h"

namespace orventa::http {

inline const Error ErrNotMultipart("request Content-Type isn't multipart/form-data");
inline const Error ErrMissingBoundary("no multipart boundary param in Content-Type");
inline const Error ErrMessageTooLarge("multipart: message too large");
inline const Error ErrMultipartEOF("unexpected EOF");

// Header bytes of one part, parts of one body, bytes of all text fields of
// one form.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 << 10;
inline constexpr std::size_t kMaxParts = 1000;
inline constexpr std::size_t kMaxFormValueBytes = 10 << 20;
// What ParseMultipartForm keeps of file parts in memory by default.
inline constexpr std::size_t kDefaultFormMemory = 32 << 20;

class MultipartReader;
class MultipartForm;
class StreamedForm;

// One part. It stays readable until the next call of NextPart; reading it
// later fails.
class Part {
 public:
  const HeaderMap& Header() const { return header_; }
  // The "name" parameter of a "form-data" Content-Disposition, else empty.
  const std::string& FormName() const { return form_name_; }
  // The last "/"-separated element of the "filename" parameter (its RFC
  // 2231 form decoded), trailing slashes ignored; empty when there is no
  // such parameter or it is empty.
  std::string FileName() const;
  // The "filename" parameter as sent.
  const std::string& RawFileName() const { return file_name_; }

  // Up to n bytes of the body; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // The next bytes of the body, up to max, as a view of the reader's own
  // buffer: valid until the next call on this part or its reader. Empty
  // at the body's end. Saves a copy where the bytes go straight on to a
  // file or a string.
  Result<std::string_view> Next(std::size_t max);

 private:
  friend class MultipartReader;
  MultipartReader* reader_ = nullptr;
  std::uint64_t generation_ = 0;
  HeaderMap header_;
  std::string form_name_;
  std::string file_name_;
};

class MultipartReader {
 public:
  // Parts of src (not owned) separated by boundary.
  MultipartReader(BodyReader& src, std::string boundary);
  // Parts of a request body; fails with ErrNotMultipart unless the request
  // is multipart/form-data, with ErrMissingBoundary without a boundary.
  static Result<std::unique_ptr<MultipartReader>> ForRequest(Request& req);

  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part (skipping what is left of the current one), or nullopt
  // after the closing boundary. Errors are final.
  Result<std::optional<Part>> NextPart();

 private:
  friend class Part;
  enum class State { kStart, kInPart, kDone };

  Result<std::string_view> PartBytes(std::uint64_t generation, std::size_t max);
  // A large part read into buf straight from the body when nothing is read
  // ahead (one copy less); nullopt when it does not qualify.
  std::optional<Result<std::size_t>> ReadDirect(std::uint64_t generation, char* buf, std::size_t n);
  Status Fill();
  Result<std::string> ReadLine(std::size_t max, bool* complete);
  Result<HeaderMap> ReadHeaders();
  bool IsDelimiterLine(std::string_view line);
  bool IsFinalLine(std::string_view line) const;
  void ScanContent();
  std::unexpected<Error> Stop(const Error& err);

  std::unique_ptr<BodyReader> owned_src_;
  BodyReader* src_;
  std::string nl_ = "\r\n";
  std::string dash_boundary_;     // "--" boundary
  std::string nl_dash_boundary_;  // nl_ "--" boundary
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  State state_ = State::kStart;
  bool part_done_ = false;
  // Within a part: buf_[begin_, safe_end_) is content for sure, and a
  // delimiter starts at safe_end_ when delimiter_at_safe_end_. No
  // delimiter starts before safe_end_, so a scan goes on from there.
  std::size_t safe_end_ = 0;
  bool delimiter_at_safe_end_ = false;
  std::uint64_t generation_ = 0;
  std::size_t parts_read_ = 0;
  std::optional<Error> failed_;
};

// The content of a form file, read from its start.
class FormFileReader final : public BodyReader {
 public:
  explicit FormFileReader(std::string_view memory) : memory_(memory) {}
  explicit FormFileReader(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The descriptor of the temporary file, positioned at the next byte to
  // read; -1 for content held in memory.
  int LocalFd() const override { return fd_.Get(); }

 private:
  std::string_view memory_;
  std::size_t pos_ = 0;
  fs::UniqueFd fd_;
};

// A file part of a parsed form.
class FormFile {
 public:
  const std::string& FormName() const { return form_name_; }
  // As Part::FileName.
  const std::string& FileName() const { return file_name_; }
  const HeaderMap& Header() const { return header_; }
  std::uint64_t Size() const { return size_; }
  bool InMemory() const { return !file_.Valid(); }

  // A reader over the whole content, independent of other readers. It
  // must not outlive the form.
  Result<std::unique_ptr<FormFileReader>> Open() const;

 private:
  friend class StreamedForm;
  std::string form_name_;
  std::string file_name_;
  HeaderMap header_;
  std::uint64_t size_ = 0;
  std::string memory_;
  fs::UniqueFd file_;  // unnamed temporary file, when not in memory
};

class MultipartForm {
 public:
  // Text fields in body order.
  std::vector<std::pair<std::string, std::string>> values;
  // File parts in body order.
  std::vector<FormFile> files;

  // First text field of that name.
  std::optional<std::string> Value(std::string_view name) const;
  // First file part of that name, or nullptr.
  const FormFile* File(std::string_view name) const;
};

// Reads every part. Parts without a form name are skipped; parts with a
// file name are files, the others text fields. File parts are kept in
// memory while all of them together fit max_memory; a part that does not
// fit goes whole to an unnamed temporary file in temp_dir (empty: $TMPDIR
// or /tmp). Text fields together may hold kMaxFormValueBytes.
Result<MultipartForm> ReadMultipartForm(MultipartReader& reader, std::size_t max_memory,
                                        const std::string& temp_dir);
Result<MultipartForm> ParseMultipartForm(Request& req, std::size_t max_memory = kDefaultFormMemory,
                                         const std::string& temp_dir = {});

// A form read as ReadMultipartForm reads it, except that the first file
// part of one name can be taken as a stream straight from the body, so a
// large upload crosses no temporary file. Open reads the form up to that
// part; the caller then either reads the part (Read) or has it kept like
// any other (ReadRest). Either way the rest of the form is read after the
// part: Read reports the part's end only once the whole form has been
// read and found sound, so whoever keeps only what was read to its end
// never keeps the file of a broken form.
class StreamedForm final : public Reader {
 public:
  // Parts of reader (not owned); file parts kept as ReadMultipartForm
  // keeps them.
  StreamedForm(MultipartReader& reader, std::size_t max_memory, std::string temp_dir);

  // Reads parts up to the first file part named file_field, or to the
  // form's end when there is none. Errors are the form's, as those of
  // ReadMultipartForm.
  Status Open(std::string_view file_field);
  // Whether Open stopped at such a part, and its name (as Part::FileName).
  bool HasFile() const { return part_.has_value(); }
  const std::string& FileName() const { return file_name_; }

  // The part's bytes; 0 once they and the rest of the form have been read
  // (file parts after the streamed one are read and dropped). Every
  // failure is the form's: the body's, or the form's bounds.
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The part's bytes read so far.
  std::uint64_t Size() const { return size_; }
  // Whether a Read failed (and with it the form).
  bool Failed() const { return failed_.has_value(); }
  // Reads the part (of which nothing may have been read) and the rest of
  // the form, keeping the part among Form().files.
  Status ReadRest();

  // The text fields and kept files read so far, in body order: all of them
  // once Read ended, Finish or ReadRest returned. The streamed part is not
  // among the files.
  const MultipartForm& Form() const { return form_; }

 private:
  friend Result<MultipartForm> ReadMultipartForm(MultipartReader&, std::size_t, const std::string&);
  // Keeps one part in form_, within the budgets.
  Status keep(Part& part, bool keepFiles);
  Status readRest(bool keepFiles);

  MultipartReader& reader_;
  std::string temp_dir_;
  std::size_t value_budget_;
  std::size_t memory_budget_;
  MultipartForm form_;
  std::optional<Part> part_;
  std::string file_name_;
  std::uint64_t size_ = 0;
  bool rest_read_ = false;
  std::optional<Error> failed_;
};

}  // namespace orventa::http
