/*
 * Loads a document into memory under a byte limit. ReadFileWithin opens the path and leaves the
 * reading to ReadWithin, which checks the reported size first and then counts the bytes that
 * really arrive. Both checks refuse through NewTooLarge.
 */
#include "addon-tool/utils/limits.h"

namespace yub::addon::utils {

errors::Error NewTooLarge(std::string_view what, std::uint64_t limit) {
  return errors::Newf("{} is larger than the limit of {} MiB", what, limit >> 20);
}

errors::Result<std::string> ReadWithin(platform::SequentialFile& file, std::uint64_t limit, std::string_view what) {
  auto size = file.Size();
  if (!size) return std::unexpected(errors::Wrap(size.error()));
  if (*size > limit) return std::unexpected(NewTooLarge(what, limit));
  std::string text;
  text.reserve(static_cast<std::size_t>(*size));
  char buf[64 * 1024];
  // A text of exactly limit bytes goes round once more, so that one further byte is noticed.
  while (text.size() <= limit) {
    auto n = file.Read(buf, sizeof buf);
    if (!n) return std::unexpected(errors::Wrap(n.error()));
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > limit) return std::unexpected(NewTooLarge(what, limit));
  return text;
}

errors::Result<std::string> ReadFileWithin(platform::Env& env, const std::string& path, std::uint64_t limit,
                                           std::string_view what) {
  auto file = env.OpenSequential(path);
  if (!file) return std::unexpected(errors::Wrap(file.error()));
  // The result is held back until after the close, so a failed read closes the file too.
  auto text = ReadWithin(**file, limit, what);
  (void)(*file)->Close();
  return text;
}

}  // namespace yub::addon::utils
