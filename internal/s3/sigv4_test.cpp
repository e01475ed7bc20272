#include "internal/s3/sigv4.h"

#include <gtest/gtest.h>

namespace orventa::s3 {
namespace {

// Published examples of Signature Version 4: the S3 GET object example
// (with a Range header) and the generic signing test suite's vanilla
// requests, whose expected signatures come from AWS.
struct Vector {
  const char* name;
  Credentials cred;
  SignInput in;
  const char* authorization;
};

TEST(SigV4Test, KnownVectors) {
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const Vector vectors[] = {
      {"s3 get object with range",
       {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"},
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", emptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        emptyHash,
        "20130524T000000Z"},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"vanilla get",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"},
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, emptyHash,
        "20150830T123600Z"},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request,"
       "SignedHeaders=host;x-amz-date,"
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"vanilla get, query sorted",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"},
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        emptyHash,
        "20150830T123600Z"},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request,"
       "SignedHeaders=host;x-amz-date,"
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Authorization(v.cred, v.in), v.authorization) << v.name;
  }
}

TEST(SigV4Test, CanonicalRequestOfTheS3Example) {
  const std::string emptyHash = Sha256Hex("");
  SignInput in{"GET",
               "/test.txt",
               {},
               {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", emptyHash},
                {"x-amz-date", "20130524T000000Z"}},
               emptyHash,
               "20130524T000000Z"};
  std::string names;
  EXPECT_EQ(CanonicalRequest(in, &names),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + emptyHash + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + emptyHash);
  EXPECT_EQ(names, "host;range;x-amz-content-sha256;x-amz-date");
}

TEST(SigV4Test, Encoding) {
  const struct {
    const char* in;
    bool keepSlash;
    const char* out;
  } cases[] = {
      {"a b/c", true, "a%20b/c"},
      {"a b/c", false, "a%20b%2Fc"},
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"ä+=&?%*", true, "%C3%A4%2B%3D%26%3F%25%2A"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
  // Sorted by encoded name; empty values keep their "=".
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}, {"prefix", "a b/"}, {"list-type", "2"}}),
            "list-type=2&prefix=a%20b%2F&uploads=");
}

TEST(SigV4Test, HeaderValuesTrimmedAndNamesLowercased) {
  SignInput in{"PUT", "/b/k", {}, {{"X-Amz-Meta-A", "  one   two  "}, {"Host", "h"}}, "UNSIGNED-PAYLOAD",
               "20200101T000000Z"};
  std::string names;
  const std::string creq = CanonicalRequest(in, &names);
  EXPECT_NE(creq.find("x-amz-meta-a:one two\n"), std::string::npos) << creq;
  EXPECT_EQ(names, "host;x-amz-meta-a");
}

}  // namespace
}  // namespace orventa::s3
