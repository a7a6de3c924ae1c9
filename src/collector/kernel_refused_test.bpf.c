/* A program the verifier refuses (it reads a map value without checking that there is one),
 * to see how a refusal is reported. */
#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} vt_values SEC(".maps");

SEC("cgroup_skb/egress")
int vt_accepted(struct __sk_buff *skb) { return 1; }

SEC("cgroup_skb/egress")
int vt_refused(struct __sk_buff *skb) {
  __u32 key = 0;
  __u64 *value = bpf_map_lookup_elem(&vt_values, &key);
  return *value != 0;
}
