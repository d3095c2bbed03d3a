/*
 * Checks the text of errors made from an error code, with and without a path, and that the code
 * behind the text can still be tested once the error is wrapped.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(ErrorTest, PathErrorTextAndNotExistThroughWrapping) {
  const Error open =
      PathError("open", "/srv/x.html", std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(open.Message(), "open /srv/x.html: no such file or directory");
  EXPECT_TRUE(IsNotExist(open));

  // Wrapping changes only the text: the ENOENT underneath must stay visible, or callers that
  // branch on IsNotExist would miss it.
  const Error wrapped = Wrap("loading", open);
  EXPECT_EQ(wrapped.Message(), "loading: open /srv/x.html: no such file or directory");
  EXPECT_TRUE(IsNotExist(wrapped));

  const Error denied = PathError("read", "a", std::error_code(EACCES, std::generic_category()));
  EXPECT_EQ(denied.Message(), "read a: permission denied");
  EXPECT_FALSE(IsNotExist(denied));
  EXPECT_TRUE(Is(denied, std::errc::permission_denied));
}

TEST(ErrorTest, ReasonTextIsLowerCase) {
  EXPECT_EQ(ReasonText(std::error_code(EMFILE, std::generic_category())), "too many open files");
  EXPECT_EQ(ErrnoError(EISDIR).Message(), "is a directory");
}

}  // namespace
}  // namespace platform
