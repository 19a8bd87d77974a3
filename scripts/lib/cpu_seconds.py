#!/usr/bin/env python3
"""Prints the busy and the idle seconds that the CPUs this process may run on have counted since boot
(/proc/stat), for scripts/lib/timed.sh. Busy is what every process there used, a server or a page
process that a test started and never waited for as well; time the hypervisor took is neither."""
import os

tick = os.sysconf("SC_CLK_TCK")
cpus = os.sched_getaffinity(0)
busy = idle = 0
with open("/proc/stat") as f:
    for line in f:
        name, *fields = line.split()
        if not (name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus):
            continue
        user, nice, system, idle_ticks, iowait, irq, softirq = map(int, fields[:7])
        busy += user + nice + system + irq + softirq
        idle += idle_ticks + iowait
print(f"{busy / tick:.2f} {idle / tick:.2f}")
