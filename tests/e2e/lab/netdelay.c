// A long path for the network lab on a kernel without netem: netfilter queues packets to us
// (the xt NFQUEUE target) and we hold each one for a delay plus a random jitter, then accept it,
// never before the packet ahead of it, so nothing is reordered. Accepted packets go on through
// the hook's later chains (the lab's loss rules among them).
//
//   kx-netdelay --queue FIRST [--tries N] [--delay MS] [--jitter MS] [--seed N]
//
// Queue numbers are shared by everything in a network namespace: it binds the first free one
// from FIRST on and prints "queue N" once bound; only then may a rule send packets to it.
// Commands on stdin, one a line, each answered by a line on stdout:
//   delay MS JITTER   packets from now on are held MS + uniform [0, JITTER) ms   -> "ok"
//   stats             -> "stats passed N held N most N late_us N late_1ms N late_10ms N
//                          lost_msgs N rt 0|1" (late: released after their moment, the
//                          worst by how much, and how many by over 1 and 10 ms)
// EOF on stdin (the lab gone) or SIGTERM/SIGINT: every held packet is let through, and it exits.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// More than the kernel may hold for us (its queue limit is set below this), so it never fills.
#define RING_SIZE 65536u
#define KERNEL_MAXLEN (RING_SIZE - 1)

struct held {
    uint32_t id;
    int64_t release_ns;
};

static struct held ring[RING_SIZE];
static uint32_t head, tail;  // ring[head .. tail) is held, oldest first

static int64_t delay_ns, jitter_ns;
static int64_t last_release_ns;
static uint64_t rng_state;
static uint64_t passed, most_held, lost_msgs, late_1ms, late_10ms;
static int64_t worst_late_ns;
static volatile sig_atomic_t stopping;

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// xorshift64*: plenty for jitter, and reproducible with --seed.
static uint64_t next_random(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 0x2545F4914F6CDD1DULL;
}

static int on_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* nfa,
                     void* data) {
    (void)msg;
    (void)data;
    struct nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    int64_t release = now_ns() + delay_ns;
    if (jitter_ns > 0) release += (int64_t)(next_random() % (uint64_t)jitter_ns);
    if (release < last_release_ns) release = last_release_ns;  // never ahead of the one before
    last_release_ns = release;
    if (tail - head >= RING_SIZE) {
        // Cannot happen with the kernel's limit below ours; let it through rather than lose it.
        nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
        return 0;
    }
    ring[tail % RING_SIZE] = (struct held){id, release};
    tail++;
    if (tail - head > most_held) most_held = tail - head;
    return 0;
}

// Accepts every held packet due by `now`. Queue ids rise, so one batch verdict for the newest
// due id lets all of them (and any whose message we lost) through at once.
static void release_due(struct nfq_q_handle* qh, int64_t now) {
    uint32_t last = head;
    while (last != tail && ring[last % RING_SIZE].release_ns <= now) {
        int64_t late = now - ring[last % RING_SIZE].release_ns;
        if (late > worst_late_ns) worst_late_ns = late;
        late_1ms += late > 1000000;
        late_10ms += late > 10000000;
        last++;
    }
    if (last == head) return;
    nfq_set_verdict_batch(qh, ring[(last - 1) % RING_SIZE].id, NF_ACCEPT);
    passed += last - head;
    head = last;
}

static void release_all(struct nfq_q_handle* qh) {
    if (head == tail) return;
    nfq_set_verdict_batch(qh, ring[(tail - 1) % RING_SIZE].id, NF_ACCEPT);
    passed += tail - head;
    head = tail;
}

// One command line; returns 0 when understood.
static int command(const char* line, int rt) {
    double ms, jitter;
    if (sscanf(line, "delay %lf %lf", &ms, &jitter) == 2 && ms >= 0 && jitter >= 0 && ms <= 60000 &&
        jitter <= 60000) {
        delay_ns = (int64_t)(ms * 1e6);
        jitter_ns = (int64_t)(jitter * 1e6);
        printf("ok\n");
    } else if (strncmp(line, "stats", 5) == 0) {
        printf(
            "stats passed %llu held %u most %llu late_us %lld late_1ms %llu late_10ms %llu "
            "lost_msgs %llu rt %d\n",
            (unsigned long long)passed, tail - head, (unsigned long long)most_held,
            (long long)(worst_late_ns / 1000), (unsigned long long)late_1ms,
            (unsigned long long)late_10ms, (unsigned long long)lost_msgs, rt);
    } else {
        printf("error: unknown command (delay MS JITTER_MS | stats)\n");
        fflush(stdout);
        return -1;
    }
    fflush(stdout);
    return 0;
}

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static int parse_ms(const char* s, double* out) {
    char* end;
    double v = strtod(s, &end);
    if (*s == '\0' || *end != '\0' || !(v >= 0) || v > 60000) return -1;
    *out = v;
    return 0;
}

static void usage(void) {
    fprintf(stderr,
            "usage: kx-netdelay --queue FIRST [--tries N] [--delay MS] [--jitter MS] [--seed N]\n");
    exit(2);
}

int main(int argc, char** argv) {
    long first = -1, tries = 64;
    double delay_ms = 0, jitter_ms = 0;
    rng_state = (uint64_t)now_ns() ^ ((uint64_t)getpid() << 32);
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        char* end;
        if (strcmp(argv[i - 1], "--queue") == 0) {
            first = strtol(v, &end, 10);
            if (*end || first < 0 || first > 65535) usage();
        } else if (strcmp(argv[i - 1], "--tries") == 0) {
            tries = strtol(v, &end, 10);
            if (*end || tries < 1 || tries > 65536) usage();
        } else if (strcmp(argv[i - 1], "--delay") == 0) {
            if (parse_ms(v, &delay_ms)) usage();
        } else if (strcmp(argv[i - 1], "--jitter") == 0) {
            if (parse_ms(v, &jitter_ms)) usage();
        } else if (strcmp(argv[i - 1], "--seed") == 0) {
            rng_state = strtoull(v, &end, 10);
            if (*end) usage();
        } else {
            usage();
        }
    }
    if (first < 0) usage();
    if (rng_state == 0) rng_state = 1;
    delay_ns = (int64_t)(delay_ms * 1e6);
    jitter_ns = (int64_t)(jitter_ms * 1e6);

    // Held packets are due at exact moments: wake on time even when the machine is busy.
    struct sched_param sp = {.sched_priority = 10};
    int rt = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
    prctl(PR_SET_TIMERSLACK, 1000UL);

    struct nfq_handle* h = nfq_open();
    if (!h) {
        fprintf(stderr, "kx-netdelay: cannot open a netfilter queue handle: %s\n", strerror(errno));
        return 1;
    }
    struct nfq_q_handle* qh = NULL;
    long num = first;
    for (long k = 0; k < tries && !qh; k++) {
        num = (first + k) % 65536;
        qh = nfq_create_queue(h, (uint16_t)num, on_packet, NULL);
    }
    if (!qh) {
        fprintf(stderr, "kx-netdelay: no free queue among %ld from %ld\n", tries, first);
        return 1;
    }
    // Only the verdict matters to us: no payload copied; large offloaded packets stay whole.
    if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(qh, KERNEL_MAXLEN) < 0) {
        fprintf(stderr, "kx-netdelay: cannot configure queue %ld\n", num);
        return 1;
    }
    nfq_set_queue_flags(qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    int fd = nfq_fd(h);
    nfnl_rcvbufsiz(nfq_nfnlh(h), 8 << 20);

    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    printf("queue %ld\n", num);
    fflush(stdout);

    char buf[65536] __attribute__((aligned));
    char line[256];
    size_t line_len = 0;
    int status = 0;
    while (!stopping) {
        int64_t now = now_ns();
        release_due(qh, now);
        struct timespec wait, *waitp = NULL;
        if (head != tail) {
            int64_t left = ring[head % RING_SIZE].release_ns - now;
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
            waitp = &wait;
        }
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        sigset_t none;
        sigemptyset(&none);
        if (ppoll(fds, 2, waitp, &none) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "kx-netdelay: poll: %s\n", strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    nfq_handle_packet(h, buf, (int)n);
                } else if (n < 0 && errno == ENOBUFS) {
                    lost_msgs++;  // their packets go with the next batch verdict
                } else {
                    break;
                }
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(STDIN_FILENO, line + line_len, sizeof line - 1 - line_len);
            if (n <= 0) break;  // the lab is gone
            line_len += (size_t)n;
            char* nl;
            while ((nl = memchr(line, '\n', line_len))) {
                *nl = '\0';
                command(line, rt);
                line_len -= (size_t)(nl + 1 - line);
                memmove(line, nl + 1, line_len);
            }
            if (line_len == sizeof line - 1) line_len = 0;  // an endless line: drop it
        }
    }
    release_all(qh);
    nfq_destroy_queue(qh);
    nfq_close(h);
    return status;
}
