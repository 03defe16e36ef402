"""Session output floods for the window tests and the benchmark: a file of
random base64 text with a known SHA-256, a page-side SHA-256 of the bytes a
channel delivers between two markers, and the peak memory of the app.

The page computes the hash on exactly what the command layer hands to a
channel handler (window.__quorlBridge.createChannel, the transport under
ui/src/lib/ipc.ts), so nothing on the way can drop or change a byte unseen.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import base64_payload_file  # noqa: E402

# The command prints the markers with a quote in the middle, so the echo of
# the command line itself never matches; base64 never holds '<'.
START, END = "<<START>>", "<"

PAGE_HASHER = r"""
if (!window.__sha256) {
  const K = new Uint32Array([
    0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,
    0xd807aa98,0x12835b01,0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,
    0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,
    0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,0x06ca6351,0x14292967,
    0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,
    0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,
    0x19a4c116,0x1e376c08,0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,
    0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2]);
  window.__sha256 = () => {
    const H = new Uint32Array([0x6a09e667,0xbb67ae85,0x3c6ef372,0xa54ff53a,
                               0x510e527f,0x9b05688c,0x1f83d9ab,0x5be0cd19]);
    const W = new Uint32Array(64), block = new Uint8Array(64);
    let fill = 0, total = 0;
    const compress = () => {
      for (let i = 0; i < 16; i++)
        W[i] = (block[4*i] << 24) | (block[4*i+1] << 16) | (block[4*i+2] << 8) | block[4*i+3];
      for (let i = 16; i < 64; i++) {
        const a = W[i-15], b = W[i-2];
        const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
        const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
        W[i] = (W[i-16] + s0 + W[i-7] + s1) | 0;
      }
      let a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      H[0] += a; H[1] += b; H[2] += c; H[3] += d; H[4] += e; H[5] += f; H[6] += g; H[7] += h;
    };
    const update = (bytes, from, to) => {
      for (let i = from; i < to; i++) {
        block[fill++] = bytes[i];
        if (fill === 64) { compress(); fill = 0; }
      }
      total += to - from;
    };
    const hex = () => {
      const bits = total * 8, pad = [0x80];
      while ((fill + pad.length) % 64 !== 56) pad.push(0);
      const hi = Math.floor(bits / 4294967296), lo = bits >>> 0;
      pad.push(hi >>> 24, (hi >>> 16) & 255, (hi >>> 8) & 255, hi & 255,
               lo >>> 24, (lo >>> 16) & 255, (lo >>> 8) & 255, lo & 255);
      update(pad, 0, pad.length);
      return Array.from(H, x => x.toString(16).padStart(8, '0')).join('');
    };
    return {update, hex};
  };
}
// A channel whose Data bytes between the markers are hashed as they come.
window.__floodChannel = () => {
  const st = {state: 0, tail: '', bytes: 0, messages: 0, skipped: 0, hex: null, sha: window.__sha256()};
  const ch = window.__quorlBridge.createChannel(m => {
    if (m.type !== 'Data') return;
    // Text comes as a string, other output as bytes: hash the bytes of either.
    const d = typeof m.data === 'string' ? new TextEncoder().encode(m.data) : m.data;
    st.messages++;
    let i = 0;
    if (st.state === 0) {
      for (; i < d.length; i++) {
        st.tail = (st.tail + String.fromCharCode(d[i])).slice(-9);
        if (st.tail === '<<START>>') { st.state = 1; i++; break; }
      }
    }
    // Between the markers: hash every byte, except the daemon's own working
    // directory reports (OSC 7, ESC ] 7 ; ... BEL), which it inserts into the
    // stream when the shell's directory changes.
    while (i < d.length && (st.state === 1 || st.state === 3)) {
      let j = i;
      if (st.state === 3) {
        while (j < d.length && d[j] !== 7) j++;
        if (j < d.length) { st.state = 1; st.skipped++; j++; }
        i = j;
        continue;
      }
      while (j < d.length && d[j] !== 60 && d[j] !== 27) j++;
      st.sha.update(d, i, j);
      st.bytes += j - i;
      if (j < d.length) {
        if (d[j] === 27) st.state = 3;
        else { st.state = 2; st.hex = st.sha.hex(); }
        j++;
      }
      i = j;
    }
  });
  (window.__floods = window.__floods || {})[ch.id] = st;
  return ch.id;
};
"""

NEW_CHANNEL = PAGE_HASHER + "return window.__floodChannel();"
STATUS = ("const s = window.__floods[arguments[0]];"
          "return {bytes: s.bytes, hex: s.hex, messages: s.messages, skipped: s.skipped};")


make_flood_file = base64_payload_file  # the name the flow test and bench use


def cat_command(path):
    """The command line that prints the file between the markers at full speed."""
    return f"stty -echo; printf '<<S''TART>>'; cat '{path}'; printf '<<E''ND>>'\n"


def _proc_mib(pid, file, field):
    """A KiB field of a /proc file of a process, in MiB; None when it is gone."""
    try:
        with open(f"/proc/{pid}/{file}") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def anonymous_mib(pid):
    """The anonymous memory of a process (its heaps), MiB; None when it is gone."""
    return _proc_mib(pid, "smaps_rollup", "Anonymous")


def peak_rss_mib(pid):
    """The peak resident size of a process (VmHWM), MiB; None when it is gone."""
    return _proc_mib(pid, "status", "VmHWM")
