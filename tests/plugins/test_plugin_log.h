/* Event log of the test plug-ins: one line per create / destroy / batch call, appended with a single
 * write(2) to the file named by VELKOR_TEST_PLUGIN_LOG (read at create time). */
#ifndef VELKOR_TEST_PLUGIN_LOG_H_
#define VELKOR_TEST_PLUGIN_LOG_H_

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((unused)) static void test_plugin_log(const char* path, const char* line) {
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t n = strlen(line);
  ssize_t w = write(fd, line, n);
  (void)w;
  close(fd);
}

__attribute__((unused)) static char* test_plugin_strdup(const char* s) {
  if (!s) return NULL;
  size_t n = strlen(s) + 1;
  char* copy = (char*)malloc(n);
  if (copy) memcpy(copy, s, n);
  return copy;
}

#endif
