// Hostile peers on the built-in runtime while the program routes a test source
// to a sender (software clock): peers that stall every sender, a source with
// the largest audio frames the wire allows and a channel count that changes
// every frame, a source whose pictures carry absurd rates used as a video
// source, and a peer of another user. Through each the routing stays bit-exact,
// the program's memory grows by less than 100 MB and no block is late by more
// than a block; each case prints its memory growth and late blocks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { BIN, BLOCK_MS, Proc, heard, lateReports, ndiName, run, sceneFor, sourceListed, until } from './harness.mjs';

const SOURCE = 'Steady Source';
const ID = 501;
const SENDER = 'Zelka Sender 1';
const ROUTED = [`id ${ID} ch 0`, `id ${ID} ch 1`, 'silent', 'silent'];
const HOSTILE_PEER = path.join(BIN, 'quorvane-hostile-peer');
const OTHER_USER = ['--reuid=65534', '--regid=65534', '--clear-groups'];
const MAX_GROWTH_MB = 100;

const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// The peer's latest "senders S open K" report, once there is one.
const latestReport = (peer) => [...peer.output.matchAll(/^senders \d+ open \d+$/gm)].at(-1)?.[0];

describe('hostile peers while the program routes', () => {
    const world = sceneFor('hostile-peers', { jack: false });
    let program;
    let page;

    // Starts a hostile peer (as another user with `asUser`) and waits until it is at work.
    const startPeer = async (scene, label, args, { asUser = false } = {}) => {
        const [command, all] = asUser ? ['setpriv', [...OTHER_USER, HOSTILE_PEER, ...args]] : [HOSTILE_PEER, args];
        const peer = scene.track(new Proc(label, command, all, { env: scene.env }));
        await until(`${label} to be ready`, async () => {
            if (!peer.running) throw new Error(`${label} ended: ${peer.tail()}`);
            return peer.output.includes('ready\n');
        }, { timeoutMs: 10_000, intervalMs: 100 });
        return peer;
    };

    // Runs `body` while watching the program's memory, stops the peers it
    // started, then prints the growth and the blocks that ended late meanwhile
    // (judged with the whole run at the end) and judges the growth.
    const watched = async (scene, label, body) => {
        const logStart = program.log.length;
        const before = rssMb(program.pid);
        let peak = before;
        const sampler = setInterval(() => {
            if (program.proc.running) peak = Math.max(peak, rssMb(program.pid));
        }, 200);
        const peers = [];
        try {
            await body(async (...args) => {
                const peer = await startPeer(scene, ...args);
                peers.push(peer);
                return peer;
            });
        } finally {
            clearInterval(sampler);
            await Promise.all(peers.map((peer) => peer.stop()));
            peak = Math.max(peak, rssMb(program.pid));
            const late = lateReports(program.log.slice(logStart));
            const overABlock = late.filter((l) => l.lateMs > BLOCK_MS).length;
            console.log(
                `# ${label}: RSS ${before.toFixed(1)} MB, peak ${peak.toFixed(1)} MB (+${(peak - before).toFixed(1)} MB); ` +
                    `late blocks: ${late.length}, ${overABlock} of them late by more than a block`,
            );
        }
        assert.ok(peak - before < MAX_GROWTH_MB, `${label}: the program grew by ${(peak - before).toFixed(1)} MB`);
        assert.ok(program.proc.running, 'the program still runs');
    };

    const routedBitExact = async (scene) => assert.deepEqual(heard(await scene.probe(SENDER, { seconds: 3 })), ROUTED);

    world.it('the test source is routed bit-exact to a sender', async (scene) => {
        program = await scene.startProgram();
        page = program.page;
        scene.startSource(SOURCE, { channels: 2, id: ID });
        await sourceListed(page, ndiName(SOURCE));
        await page.link(ndiName(SOURCE), 'CH 1', SENDER, 'CH 1');
        await page.link(ndiName(SOURCE), 'CH 2', SENDER, 'CH 2');
        await until(`${SENDER} to carry the source`, async () => {
            const got = heard(await scene.probe(SENDER, { seconds: 2 }));
            if (JSON.stringify(got) !== JSON.stringify(ROUTED)) throw new Error(JSON.stringify(got));
            return true;
        }, { timeoutMs: 40_000, intervalMs: 0 });
    });

    world.it('peers that stall every sender hold connections but no audio back', async (scene) => {
        await watched(scene, 'stalling peers', async (startPeer) => {
            const peer = await startPeer('staller', ['--stall', '16']);
            await routedBitExact(scene);
            const report = latestReport(peer);
            console.log(`# stalling peers: ${report}`);
            // The program's three senders and the test source, 16 connections each.
            assert.match(report, /^senders 4 open \d+$/);
        });
    });

    // No frame of that length is taken, so the program never learns its
    // channels and the page does not offer it; the finder sees it and its
    // receivers read and refuse its frames.
    world.it('a source sending the largest audio frames with a changing channel count harms nothing', async (scene) => {
        await watched(scene, 'oversize source', async (startPeer) => {
            await startPeer('oversize', ['--oversize', 'Huge']);
            await until('the program to find the source', async () => program.log.includes(`NDI source: "${ndiName('Huge')}"`));
            await until('its frames to be refused', async () => program.log.includes(`receiver for ${ndiName('Huge')}: audio frame`));
            // Long enough for several of the program's channel probes.
            await sleep(4000);
            await routedBitExact(scene);
        });
    });

    world.it('a source whose pictures carry absurd rates passes only its plausible pictures', async (scene) => {
        await watched(scene, 'absurd picture rates', async (startPeer) => {
            await startPeer('rates', ['--rates', 'Absurd']);
            await sourceListed(page, ndiName('Absurd'));
            await page.link(ndiName('Absurd'), 'Video', SENDER, 'Video');
            const report = await until('pictures at the sender', async () => {
                const r = await scene.probe(SENDER, { seconds: 3 });
                return r.video?.pictures > 0 && r;
            });
            assert.deepEqual(heard(report), ROUTED);
            assert.equal(report.video.frameRate, '30000/1001', JSON.stringify(report.video));
        });
        const rows = await page.connections();
        await page.trash(rows.findIndex((c) => c.sourceName === ndiName('Absurd')));
    });

    world.it('a peer of another user can neither list nor receive nor hold the senders', async (scene) => {
        // The scene's own folder may be passed, so that the registry folder
        // itself is what keeps the other user out.
        fs.chmodSync(scene.root, 0o711);
        try {
            await watched(scene, 'another user', async (startPeer) => {
                const entries = fs.readdirSync(scene.path('ndi')).filter((f) => f.endsWith('.json'));
                const entry = entries
                    .map((f) => JSON.parse(fs.readFileSync(scene.path('ndi', f), 'utf8')))
                    .find((e) => e.name === ndiName(SENDER));
                assert.ok(entry, `${SENDER} in ${entries}`);
                const socket = scene.path('ndi', entry.socket);
                const lister = await startPeer('other user listing', ['--stall', '80'], { asUser: true });
                const direct = await startPeer('other user at the socket', ['--stall', '80', ndiName(SENDER), '--socket', socket], {
                    asUser: true,
                });
                const probe = await run('setpriv', [...OTHER_USER, path.join(BIN, 'quorvane-probe'), '--source', ndiName(SENDER),
                    '--seconds', '1', '--skip-seconds', '0', '--timeout', '3'], { env: scene.env, timeoutMs: 30_000 });
                assert.equal(JSON.parse(probe.stdout).found, false, probe.stdout + probe.stderr);
                await routedBitExact(scene);
                assert.equal(latestReport(lister), 'senders 0 open 0');
                assert.equal(latestReport(direct), 'senders 1 open 0');
            });
        } finally {
            fs.chmodSync(scene.root, 0o700);
        }
    });

    world.it('SIGTERM ends the program with status 0 within 5 s, and no block was late by more than a block', async () => {
        const started = Date.now();
        const result = await program.stop({ graceMs: 5000 });
        console.log(`# the program ended ${Date.now() - started} ms after SIGTERM: ${JSON.stringify(result)}`);
        assert.deepEqual(result, { code: 0, signal: null });
        assert.deepEqual([...program.endProblems(), ...program.lateBlocks()], []);
    });
});
