// What /proc tells of a process, for the measuring scripts.
import fs from 'node:fs';

// CPU time used so far in clock ticks (utime + stime); 0 once it has ended.
export function cpuTicks(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return Number(fields[11]) + Number(fields[12]);
    } catch {
        return 0;
    }
}

// Every process below `pid` (the web engine's helpers).
export function descendants(pid) {
    const children = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
            if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) {
                children.push(Number(entry), ...descendants(Number(entry)));
            }
        } catch {
            // Ended while it was read.
        }
    }
    return children;
}
