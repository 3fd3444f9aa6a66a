// A program that runs out of descriptors and then makes the calls the
// sanitizer build checks for an object's type: a virtual call and a copy of
// a shared_ptr. The type check reads the object through a pipe it makes for
// the purpose; with no descriptor left it calls the sound object invalid.
// Prints "survived" when the program went on past those reports, and gives
// its descriptors back before it ends so that the leak check at exit can
// read the process.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
};

struct Square : Shape {
  int sides() const override { return 4; }
};

}  // namespace

int main() {
  // A small limit, so that running out takes a few opens whatever the
  // limit this program inherited.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

  const std::shared_ptr<Shape> shape = std::make_shared<Square>();
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);

  int sides = 0;
  std::vector<std::shared_ptr<Shape>> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(shape);
    sides += copies.back()->sides();
  }
  for (int fd : taken) ::close(fd);
  std::printf("survived: %d sides\n", sides);
  return sides == 12 ? 0 : 1;
}
