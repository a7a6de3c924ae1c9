/* The packet logic of the kernel capture programs, driven by BPF_PROG_TEST_RUN: a test run
 * gives its packet only a stand-in socket, made afresh for each run, so these entries take the
 * socket cookie from the packet's mark instead. */
#include "collector/kernel_capture.bpf.h"

SEC("cgroup_skb/egress")
int vt_test_egress(struct __sk_buff *skb) {
  vt_count_packet(skb, skb->mark, VT_OUT, 0);
  return 1;
}

SEC("cgroup_skb/ingress")
int vt_test_ingress(struct __sk_buff *skb) {
  vt_count_packet(skb, skb->mark, VT_IN, 0);
  return 1;
}
