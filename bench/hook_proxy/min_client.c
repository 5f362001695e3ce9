/* The smallest client doing the hook exchange: one POST to 127.0.0.1:<port>, the response read to
 * the end and its body written out. No checks beyond what is needed to work; the yardstick for the
 * executable's own start-up and exchange cost. Usage: min_client PORT HARNESS TOKEN < payload */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char payload[1 << 20];
static char response[1 << 20];

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  size_t n = 0;
  ssize_t r;
  while ((r = read(0, payload + n, sizeof payload - n)) > 0) n += (size_t)r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons((unsigned short)atoi(argv[1]));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sin, sizeof sin) != 0) return 1;
  char head[8192];
  int len = snprintf(head, sizeof head,
                     "POST /v1/hooks/%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\n"
                     "X-Tavik-Token: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                     argv[2], argv[1], argv[3], n);
  if (write(fd, head, (size_t)len) != len || write(fd, payload, n) != (ssize_t)n) return 1;
  size_t got = 0;
  while ((r = read(fd, response + got, sizeof response - got)) > 0) got += (size_t)r;
  close(fd);
  char* body = strstr(response, "\r\n\r\n");
  if (body == NULL) return 1;
  body += 4;
  return write(1, body, got - (size_t)(body - response)) < 0;
}
