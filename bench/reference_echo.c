/* The plain reference the serial figures are read against: what a small C program gets out
 * of the same kind of loopback TCP socket with poll() and non-blocking reads and writes of
 * 64 KiB at a time. No emulation, no telnet, no rings.
 *
 *   reference_echo send FD       writes a text pattern to FD for ever (until the peer goes)
 *   reference_echo receive FD    reads FD, answering one byte for every 1 MiB read
 *   reference_echo echo FD       writes back whatever arrives on FD, as it arrives
 *   reference_echo echo listen:PORT    the same on one caller accepted on 127.0.0.1:PORT
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_BYTES (64 * 1024)
#define ACK_EVERY (1024 * 1024)

static unsigned char buffer[BUFFER_BYTES];

static int wait_for(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) ? -1 : 0;
        if (n < 0 && errno != EINTR) return -1;
    }
}

/* Writes all of it, waiting with poll() whenever the socket is full. */
static int write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
        } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (wait_for(fd, POLLOUT) != 0) return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

/* Reads what is there, waiting with poll() when nothing is. 0 at the end of the stream. */
static ssize_t read_some(int fd) {
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (wait_for(fd, POLLIN) != 0) return -1;
    }
}

static int send_pattern(int fd) {
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = (i % 80 == 78) ? '\r' : (i % 80 == 79) ? '\n' : (unsigned char)(32 + i % 95);
    for (;;)
        if (write_all(fd, buffer, sizeof buffer) != 0) return 0;
}

static int receive(int fd) {
    size_t since_ack = 0;
    for (;;) {
        ssize_t n = read_some(fd);
        if (n <= 0) return 0;
        since_ack += (size_t)n;
        while (since_ack >= ACK_EVERY) {
            since_ack -= ACK_EVERY;
            if (write_all(fd, (const unsigned char*)"+", 1) != 0) return 0;
        }
    }
}

static int echo(int fd) {
    for (;;) {
        ssize_t n = read_some(fd);
        if (n <= 0) return 0;
        if (write_all(fd, buffer, (size_t)n) != 0) return 0;
    }
}

static int accept_one(int port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0) {
        perror("listen");
        return -1;
    }
    int fd = accept(listener, NULL, NULL);
    close(listener);
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s send|receive|echo FD|listen:PORT\n", argv[0]);
        return 2;
    }
    int fd = strncmp(argv[2], "listen:", 7) == 0 ? accept_one(atoi(argv[2] + 7)) : atoi(argv[2]);
    if (fd < 0) return 1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (strcmp(argv[1], "send") == 0) return send_pattern(fd);
    if (strcmp(argv[1], "receive") == 0) return receive(fd);
    if (strcmp(argv[1], "echo") == 0) return echo(fd);
    fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
    return 2;
}
