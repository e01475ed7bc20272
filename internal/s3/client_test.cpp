// Against a real store, configured by the ORVENTA_S3_* variables (as
// scripts/ceph-s3 env prints them); skipped when none is configured.
#include "internal/s3/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "internal/common/memory_reader.h"

namespace orventa::s3 {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.Endpoint = env("ORVENTA_S3_ENDPOINT");
    opts_.Bucket = env("ORVENTA_S3_BUCKET");
    opts_.AccessKey = env("ORVENTA_S3_ACCESS_KEY");
    opts_.SecretKey = env("ORVENTA_S3_SECRET_KEY");
    if (opts_.Endpoint.empty() || opts_.Bucket.empty()) {
      GTEST_SKIP() << "no object store configured (ORVENTA_S3_ENDPOINT, ORVENTA_S3_BUCKET; see scripts/ceph-s3)";
    }
    client_ = std::make_unique<Client>(opts_);
    prefix_ = "client-test-" + std::to_string(std::random_device{}()) + "/";
  }
  void TearDown() override {
    if (!client_) return;
    auto page = client_->List(ctx_, prefix_, "", "");
    if (page) {
      for (const auto& o : page->Objects) (void)client_->Delete(ctx_, o.Key);
    }
  }
  Status put(const std::string& key, const std::string& data) {
    MemoryReader r(data);
    return client_->Put(ctx_, key, r, static_cast<std::int64_t>(data.size()));
  }
  Result<std::string> get(const std::string& key, std::int64_t off = 0, std::int64_t len = -1) {
    std::string out;
    auto st = client_->Get(ctx_, key, off, len, [&](const char* p, std::size_t n) {
      out.append(p, n);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Options opts_;
  std::unique_ptr<Client> client_;
  std::string prefix_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, PutHeadGetDelete) {
  const std::string key = prefix_ + "dir/a file ä+.bin";
  const std::string data = pattern(300'000, 1);
  ASSERT_TRUE(put(key, data)) << put(key, data).error().message();
  auto info = client_->Head(ctx_, key);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Size, 300'000);
  EXPECT_GT(info->ModTime, 0);
  EXPECT_FALSE(info->ETag.empty());

  const struct {
    std::int64_t off, len;
  } ranges[] = {{0, -1}, {0, 1}, {299'999, 1}, {1000, 5000}, {123'456, -1}};
  for (const auto& r : ranges) {
    auto got = get(key, r.off, r.len);
    ASSERT_TRUE(got) << got.error().message();
    const std::size_t n = r.len < 0 ? data.size() - r.off : static_cast<std::size_t>(r.len);
    EXPECT_EQ(*got, data.substr(r.off, n)) << r.off << "+" << r.len;
  }

  ASSERT_TRUE(client_->Delete(ctx_, key));
  auto gone = client_->Head(ctx_, key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNoSuchKey));
  // Deleting what is not there is no error.
  EXPECT_TRUE(client_->Delete(ctx_, key));
}

TEST_F(ClientTest, ErrorsNameTheStoreCode) {
  auto missing = get(prefix_ + "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchKey));
  EXPECT_NE(missing.error().message().find("NoSuchKey"), std::string::npos) << missing.error().message();

  Options bad = opts_;
  bad.SecretKey = "wrong";
  Client wrong(bad);
  auto denied = wrong.List(ctx_, prefix_, "", "");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("SignatureDoesNotMatch"), std::string::npos) << denied.error().message();

  Options noBucket = opts_;
  noBucket.Bucket = "no-such-bucket-here";
  auto st = Client(noBucket).HeadBucket(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoSuchKey));
  EXPECT_NE(st.error().message().find("NoSuchBucket (HTTP 404)"), std::string::npos) << st.error().message();

  Options closed = opts_;
  closed.Endpoint = "http://127.0.0.1:1";
  auto refused = Client(closed).HeadBucket(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("s3 HEAD bucket"), std::string::npos) << refused.error().message();
}

TEST_F(ClientTest, OpenReadsAtTheReadersPace) {
  const std::string key = prefix_ + "big";
  const std::string data = pattern(3'000'000, 2);
  ASSERT_TRUE(put(key, data));
  auto r = client_->Open(ctx_, key, 100, -1);
  ASSERT_TRUE(r) << r.error().message();
  std::string got;
  char buf[7000];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == data.substr(100));

  // Closed after a few bytes: the rest is never fetched whole.
  auto partial = client_->Open(ctx_, key, 0, -1);
  ASSERT_TRUE(partial);
  auto n = (*partial)->Read(buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), data.substr(0, *n));
  partial->reset();

  auto missing = client_->Open(ctx_, prefix_ + "missing", 0, -1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchKey));
}

TEST_F(ClientTest, ListPagesWithDelimiter) {
  for (const char* name : {"l/a", "l/b", "l/c/d", "l/c/e", "l/f/", "l/g"}) ASSERT_TRUE(put(prefix_ + name, name));
  std::vector<std::string> keys, prefixes;
  std::string token;
  int pages = 0;
  do {
    auto page = client_->List(ctx_, prefix_ + "l/", "/", token, 2);
    ASSERT_TRUE(page) << page.error().message();
    for (auto& o : page->Objects) keys.push_back(o.Key.substr(prefix_.size()));
    for (auto& p : page->Prefixes) prefixes.push_back(p.substr(prefix_.size()));
    token = page->NextToken;
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(keys, (std::vector<std::string>{"l/a", "l/b", "l/g"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"l/c/", "l/f/"}));
  EXPECT_GE(pages, 3);

  auto all = client_->List(ctx_, prefix_ + "l/", "", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Objects.size(), 6u);
  EXPECT_TRUE(all->Prefixes.empty());
}

TEST_F(ClientTest, CopyOnTheServer) {
  ASSERT_TRUE(put(prefix_ + "from ä", "copied bytes"));
  ASSERT_TRUE(client_->Copy(ctx_, prefix_ + "from ä", prefix_ + "to/x y"));
  auto got = get(prefix_ + "to/x y");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "copied bytes");
  auto missing = client_->Copy(ctx_, prefix_ + "nothing", prefix_ + "to/z");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchKey)) << missing.error().message();
}

TEST_F(ClientTest, MultipartUpload) {
  const std::string key = prefix_ + "multi";
  const std::string a = pattern(5 << 20, 3), b = pattern(1234, 4);
  auto id = client_->CreateMultipart(ctx_, key);
  ASSERT_TRUE(id) << id.error().message();
  MemoryReader ra(a), rb(b);
  auto ea = client_->UploadPart(ctx_, key, *id, 1, ra, static_cast<std::int64_t>(a.size()));
  ASSERT_TRUE(ea) << ea.error().message();
  auto eb = client_->UploadPart(ctx_, key, *id, 2, rb, static_cast<std::int64_t>(b.size()));
  ASSERT_TRUE(eb) << eb.error().message();
  auto done = client_->CompleteMultipart(ctx_, key, *id, {{1, *ea}, {2, *eb}});
  ASSERT_TRUE(done) << done.error().message();
  auto got = get(key);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == a + b);

  // An aborted upload leaves no object.
  const std::string key2 = prefix_ + "aborted";
  auto id2 = client_->CreateMultipart(ctx_, key2);
  ASSERT_TRUE(id2);
  MemoryReader rc(b);
  ASSERT_TRUE(client_->UploadPart(ctx_, key2, *id2, 1, rc, static_cast<std::int64_t>(b.size())));
  ASSERT_TRUE(client_->AbortMultipart(ctx_, key2, *id2));
  EXPECT_FALSE(client_->Head(ctx_, key2));
  // Completing with a wrong part ETag fails with the store's code.
  auto id3 = client_->CreateMultipart(ctx_, key2);
  ASSERT_TRUE(id3);
  MemoryReader rd(b);
  ASSERT_TRUE(client_->UploadPart(ctx_, key2, *id3, 1, rd, static_cast<std::int64_t>(b.size())));
  auto bad = client_->CompleteMultipart(ctx_, key2, *id3, {{1, "0123"}});
  EXPECT_FALSE(bad);
  (void)client_->AbortMultipart(ctx_, key2, *id3);
}

TEST_F(ClientTest, ListUploadsPagesThroughTheOnesInProgress) {
  // Two uploads of one key and one of another; a key outside the prefix.
  std::vector<std::pair<std::string, std::string>> begun;
  for (const char* name : {"u/a", "u/a", "u/b", "v/c"}) {
    auto id = client_->CreateMultipart(ctx_, prefix_ + name);
    ASSERT_TRUE(id) << id.error().message();
    begun.emplace_back(prefix_ + name, *id);
  }
  std::vector<std::pair<std::string, std::string>> seen;
  std::string keyMarker, idMarker;
  int pages = 0;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1'000'000'000;
  do {
    auto page = client_->ListUploads(ctx_, prefix_ + "u/", keyMarker, idMarker, 2);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NEAR(static_cast<double>(page->Date), static_cast<double>(now), 120e9);
    for (const auto& u : page->Uploads) {
      seen.emplace_back(u.Key, u.UploadId);
      EXPECT_LE(u.Initiated, page->Date);
      EXPECT_GT(u.Initiated, page->Date - std::int64_t{120} * 1'000'000'000);
    }
    keyMarker = page->NextKeyMarker;
    idMarker = page->NextUploadIdMarker;
    ++pages;
  } while ((!keyMarker.empty() || !idMarker.empty()) && pages < 10);
  EXPECT_GE(pages, 2);
  auto want = std::vector(begun.begin(), begun.begin() + 3);
  std::sort(want.begin(), want.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);

  for (const auto& [key, id] : begun) ASSERT_TRUE(client_->AbortMultipart(ctx_, key, id));
  auto after = client_->ListUploads(ctx_, prefix_, "", "");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Uploads.empty());
}

TEST_F(ClientTest, CopyPartByPart) {
  const std::string from = prefix_ + "source", to = prefix_ + "copy";
  const std::string data = pattern((5 << 20) + 4321, 5);
  ASSERT_TRUE(put(from, data));
  auto id = client_->CreateMultipart(ctx_, to);
  ASSERT_TRUE(id) << id.error().message();
  const std::int64_t cut = 5 << 20;
  auto e1 = client_->UploadPartCopy(ctx_, to, *id, 1, from, 0, cut - 1);
  ASSERT_TRUE(e1) << e1.error().message();
  auto e2 = client_->UploadPartCopy(ctx_, to, *id, 2, from, cut, static_cast<std::int64_t>(data.size()) - 1);
  ASSERT_TRUE(e2) << e2.error().message();
  ASSERT_TRUE(client_->CompleteMultipart(ctx_, to, *id, {{1, *e1}, {2, *e2}}));
  auto got = get(to);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  // A missing source fails with the store's code.
  auto id2 = client_->CreateMultipart(ctx_, to);
  ASSERT_TRUE(id2);
  auto missing = client_->UploadPartCopy(ctx_, to, *id2, 1, prefix_ + "nothing", 0, 9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchKey)) << missing.error().message();
  (void)client_->AbortMultipart(ctx_, to, *id2);
}

TEST_F(ClientTest, FailingBodyAndCanceledContext) {
  class Broken final : public Reader {
   public:
    Result<std::size_t> Read(char*, std::size_t) override { return Fail("disk gone"); }
  } broken;
  auto st = client_->Put(ctx_, prefix_ + "broken", broken, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk gone");
  EXPECT_FALSE(client_->Head(ctx_, prefix_ + "broken"));

  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto canceled = client_->Head(ctx, prefix_ + "x");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrCanceled)) << canceled.error().message();
}

}  // namespace
}  // namespace orventa::s3
