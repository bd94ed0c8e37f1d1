/* Fault-code shim for Wine under qemu-i386 user emulation.
 *
 * QEMU leaves the signal context's trap number at -1, so Wine reports every page
 * fault as an illegal instruction and a division by zero as an FPU fault. Loaded
 * with LD_PRELOAD into the (i386) Wine processes, this wraps sigaction for the fault
 * signals and fills the trap number in before Wine's own handler reads it. The error
 * code (bit 1 = write) is already right, so access violations then carry the correct
 * read/write flag and address.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/ucontext.h>

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);

static void (*saved[NSIG])(int, siginfo_t *, void *);

static int trap_for(int sig, const siginfo_t *info) {
  switch (sig) {
  case SIGSEGV: return 14; /* page fault */
  case SIGBUS: return 17;  /* alignment check */
  case SIGILL: return 6;   /* invalid opcode */
  case SIGTRAP: return 3;  /* breakpoint */
  case SIGFPE:
    if (info && info->si_code == FPE_INTDIV) return 0;
    if (info && info->si_code == FPE_INTOVF) return 4;
    return 16;
  default: return -1;
  }
}

static void shim_handler(int sig, siginfo_t *info, void *uctx) {
  ucontext_t *uc = (ucontext_t *)uctx;
  if (uc && (int)uc->uc_mcontext.gregs[REG_TRAPNO] == -1)
    uc->uc_mcontext.gregs[REG_TRAPNO] = trap_for(sig, info);
  if (sig > 0 && sig < NSIG && saved[sig])
    saved[sig](sig, info, uctx);
}

static int wrapped(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGTRAP || sig == SIGFPE;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  static sigaction_fn real;
  if (!real) real = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  if (act && wrapped(sig) && (act->sa_flags & SA_SIGINFO) && act->sa_sigaction) {
    struct sigaction copy;
    void (*prev)(int, siginfo_t *, void *) = saved[sig];
    memcpy(&copy, act, sizeof copy);
    saved[sig] = act->sa_sigaction;
    copy.sa_sigaction = shim_handler;
    int rc = real(sig, &copy, old);
    if (rc != 0) saved[sig] = prev;
    else if (old && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction == shim_handler)
      old->sa_sigaction = prev;
    return rc;
  }
  int rc = real(sig, act, old);
  if (rc == 0 && old && wrapped(sig) && (old->sa_flags & SA_SIGINFO) &&
      old->sa_sigaction == shim_handler)
    old->sa_sigaction = saved[sig];
  return rc;
}
