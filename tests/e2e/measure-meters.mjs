// Measures what the page's level meters cost: CPU of the program (and of the
// web engine's processes) with 64 source channels shown and metered against
// none shown, with the same 8 sources of 8 channels routed either way, and the
// page's frame rate while the meters move. Prints Markdown.
//
// Usage: QUORVANE_BIN_DIR=build/bin node tests/e2e/measure-meters.mjs
// (needs quorvane and quorvane-e2e-publisher built). Takes about two minutes.
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { BIN, MAPPING_FILE, Proc, Scene, ndiName, until } from './harness.mjs';
import { cpuTicks, descendants } from './proc-stats.mjs';

const TICKS = 100; // clock ticks per second of /proc/<pid>/stat on Linux
const WINDOW_S = 20;
const SOURCES = 8;
const CHANNELS = 8;

// CPU in % of one core over the window: the program alone, and with the web engine's helpers.
async function usage(pid) {
    const helpers = descendants(pid);
    const before = cpuTicks(pid);
    const beforeAll = helpers.reduce((sum, p) => sum + cpuTicks(p), before);
    await sleep(WINDOW_S * 1000);
    const after = cpuTicks(pid);
    const afterAll = helpers.reduce((sum, p) => sum + cpuTicks(p), after);
    return { own: ((after - before) / TICKS / WINDOW_S) * 100, all: ((afterAll - beforeAll) / TICKS / WINDOW_S) * 100 };
}

// Every channel of the 8 sources feeds one channel of 4 senders of 16.
function routing() {
    const senders = [];
    for (let s = 0; s < 4; s++) {
        const channels = [];
        for (let c = 0; c < 16; c++) {
            const n = s * 16 + c;
            const source = ndiName(`Meter ${String(Math.floor(n / CHANNELS)).padStart(3, '0')}`);
            channels.push({ sourceChannel: (n % CHANNELS) + 1, sourceName: source });
        }
        senders.push({ senderName: `Meter Sender ${s + 1}`, senderChannelMappings: channels, videoSource: '' });
    }
    return { senderChannelMappings: senders, senderDelayMappings: [] };
}

const scene = await Scene.open('measure-meters', { jack: false });
try {
    const file = path.join(scene.env.XDG_DATA_HOME, MAPPING_FILE);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, JSON.stringify(routing()));
    scene.track(
        new Proc('publisher', path.join(BIN, 'quorvane-e2e-publisher'), ['Meter', String(SOURCES), String(CHANNELS), '3000'], {
            env: scene.env,
        }),
    );
    const program = await scene.startProgram();
    const page = program.page;
    const names = Array.from({ length: SOURCES }, (_, i) => ndiName(`Meter ${String(i).padStart(3, '0')}`));
    await until('the sources in the page', async () => (await page.sourceNames()).length === SOURCES, {
        timeoutMs: 60_000,
    });
    await sleep(5000);

    const off = await usage(program.pid);
    for (const name of names) await page.open('source', name);
    await page.call(() => {
        window.levelCount = 0;
        qmlWrapper.levelsUpdated.connect(() => window.levelCount++);
    });
    await sleep(3000);
    const on = await usage(program.pid);
    const frames = await page.call(
        () =>
            new Promise((resolve) => {
                let count = 0;
                const start = performance.now();
                const tick = () => {
                    count++;
                    if (performance.now() - start < 5000) requestAnimationFrame(tick);
                    else resolve({ fps: (count * 1000) / (performance.now() - start), messages: window.levelCount });
                };
                requestAnimationFrame(tick);
            }),
    );
    const perSecond = frames.messages / (WINDOW_S + 8);

    console.log('| Meters | Program CPU (% of one core) | With the web engine | ');
    console.log('|---|---|---|');
    console.log(`| none shown | ${off.own.toFixed(1)} | ${off.all.toFixed(1)} |`);
    console.log(`| 64 source channels shown | ${on.own.toFixed(1)} | ${on.all.toFixed(1)} |`);
    console.log();
    console.log(`Page: ${frames.fps.toFixed(1)} frames a second while the meters moved; about ${perSecond.toFixed(1)} level messages a second.`);
} finally {
    await scene.close();
}
