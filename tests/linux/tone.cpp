// Plays a sine tone through pacat, started as its child process, until it is killed: a program whose
// process tree plays one known sound. Arguments: the frequency in Hz, and optionally how many
// milliseconds to wait before the sound starts.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const double hz = std::atof(argv[1]);
  if (argc > 2) usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  int fd[2];
  if (pipe(fd) != 0) return 1;
  if (fork() == 0) {
    dup2(fd[0], 0);
    close(fd[0]);
    close(fd[1]);
    execlp("pacat", "pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[0]);
  std::vector<std::int16_t> block(2 * 480);
  for (std::uint64_t n = 0;;) {
    for (std::size_t i = 0; i < block.size(); i += 2, ++n) {
      const auto v =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(n) / 48000));
      block[i] = block[i + 1] = v;
    }
    // pacat takes it at the sound's own pace.
    const auto* p = reinterpret_cast<const char*>(block.data());
    for (std::size_t left = block.size() * 2; left > 0;) {
      const ssize_t w = write(fd[1], p, left);
      if (w <= 0) return 0;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}
