// Chromium's own histograms (chrome://histograms), for what getStats does not report. Its video
// receiver counts ULPFEC only there: when a receive stream ends (its connection closed, after
// some seconds of running) it records "WebRTC.Video.ReceivedFecPacketsInPercent" (parity among
// the packets received) and "WebRTC.Video.RecoveredMediaPacketsInPercentOfFec" (media packets
// the parity restored, per 100 parity packets).
//
//   const before = await readHistograms(context, "WebRTC.Video");
//   ... a connection runs and closes ...
//   const restored = await nextSample(context, "WebRTC.Video.RecoveredMediaPacketsInPercentOfFec", before);

export const FEC_SHARE = "WebRTC.Video.ReceivedFecPacketsInPercent";
export const FEC_RESTORED = "WebRTC.Video.RecoveredMediaPacketsInPercentOfFec";

// Every histogram under `prefix`, the renderers' included: name -> { count, mean }.
export async function readHistograms(context, prefix) {
    const page = await context.newPage();
    try {
        // The page asks the renderers for their samples as it loads; the second load shows them.
        await page.goto(`chrome://histograms/${prefix}`);
        await page.waitForTimeout(300);
        await page.goto(`chrome://histograms/${prefix}`);
        const text = await page.evaluate(() => document.body.innerText);
        const found = new Map();
        for (const m of text.matchAll(/Histogram: (\S+) recorded (\d+) samples, mean = ([\d.]+)/g))
            found.set(m[1], { count: Number(m[2]), mean: Number(m[3]) });
        return found;
    } finally {
        await page.close();
    }
}

// The mean of the samples `name` gained since `before` (a readHistograms result), waiting up to
// `ms` for one; null when none came.
export async function nextSample(context, name, before, ms = 8000) {
    const prefix = name.split(".").slice(0, 2).join(".");
    const was = before.get(name) ?? { count: 0, mean: 0 };
    const end = Date.now() + ms;
    for (;;) {
        const now = (await readHistograms(context, prefix)).get(name);
        if (now && now.count > was.count)
            return (now.mean * now.count - was.mean * was.count) / (now.count - was.count);
        if (Date.now() > end) return null;
        await new Promise((r) => setTimeout(r, 500));
    }
}
