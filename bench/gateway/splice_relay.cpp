// The least one hop can cost, as a program of its own beside vardel-gateway: no
// handshake, no event loop, one blocking thread per direction doing nothing but
// splice(2) through a pipe. Listens on 127.0.0.1:<listen port> and relays every
// connection to 127.0.0.1:<target port>.
// Usage: bench-gateway-splice-relay <listen port> <target port>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Moves bytes from source to destination until the end of the stream or an error. splice needs a
// pipe on one side, so two sockets can only be joined through one. The final shutdown closes just
// the sending half, which passes the end of the stream on while the other direction may still be
// running.
void splice_one_way(int source, int destination) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4 * 65536);
    while (true) {
      auto taken = ::splice(source, nullptr, pipe_fds[1], nullptr, 65536, SPLICE_F_MOVE);
      if (taken <= 0) break;
      // One splice may empty only part of the pipe: if 65536 bytes were taken and 40000 moved,
      // 25536 remain for the next pass.
      while (taken > 0) {
        const auto moved =
            ::splice(pipe_fds[0], nullptr, destination, nullptr, static_cast<std::size_t>(taken), SPLICE_F_MOVE);
        if (moved <= 0) break;
        taken -= moved;
      }
      // Bytes still left here mean the destination failed, so reading more from the source is
      // pointless.
      if (taken > 0) break;
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  ::shutdown(destination, SHUT_WR);
}

// Owns the client descriptor and closes it on both paths, also when the target refuses the
// connection.
void relay(int client, int target_port) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(target_port);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    int one = 1;
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread borrows both descriptors by reference, so it must be joined before they are
    // closed.
    std::thread back([&] { splice_one_way(upstream, client); });
    splice_one_way(client, upstream);
    back.join();
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen port> <target port>\n", argv[0]);
    return 2;
  }
  // Writing to a connection the peer has closed would otherwise kill the whole process; ignored,
  // it becomes a splice error that ends one direction.
  std::signal(SIGPIPE, SIG_IGN);
  const int target_port = std::atoi(argv[2]);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto address = loopback(std::atoi(argv[1]));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  // Output to a file is buffered, and gateway_bench waits for this word in one before it connects.
  std::fflush(stdout);
  while (true) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(relay, client, target_port).detach();
  }
}
