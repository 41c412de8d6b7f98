// What the page shows of what is happening, on the real program (software
// clock): the level meters of a tone routed to a sender read the tone's level
// at the source channel and at the sender channel, and silence elsewhere; a
// source killed with -9 shows gone and its connection rows offline, and both
// come back when it returns.
import assert from 'node:assert/strict';
import { describe } from 'node:test';

import { ndiName, sceneFor, sourceListed, until } from './harness.mjs';

const TONE = 'Tone';
const SENDER = 'Zelka Sender 1';
// The test source's tones peak at a quarter of full scale.
const TONE_DB = 20 * Math.log10(0.25);

// The newest level message the page got, once the page has hooked the signal.
const hookLevels = (page) =>
    page.call(() => {
        window.levelMessages = [];
        qmlWrapper.levelsUpdated.connect((text) => window.levelMessages.push(JSON.parse(text)));
    });
const latestLevels = (page) => page.call(() => window.levelMessages.at(-1) ?? null);

// The width in percent of the level bar of a channel leaf, as drawn.
const drawnLevel = (page, side, name, caption) =>
    page.call(
        (list, item, leaf) => {
            const li = [...document.getElementById(list).children].find(
                (candidate) => candidate.querySelector('.available-ndi-name')?.textContent === item,
            );
            const channel = [...(li?.querySelectorAll('.tree-view-leaf-item') ?? [])].find(
                (candidate) => candidate.querySelector('.leaf-caption')?.textContent === leaf,
            );
            const bar = channel?.querySelector('.meter-level');
            return bar ? parseFloat(bar.style.width || '0') : null;
        },
        side === 'source' ? 'availableSourcesList' : 'availableSendersList',
        name,
        caption,
    );

describe('the page shows what is happening', () => {
    const world = sceneFor('page-status', { jack: false });
    let program;
    let page;
    const source = ndiName(TONE);

    world.it('the meters read a routed tone at the source and the sender channel, and silence elsewhere', async (scene) => {
        program = await scene.startProgram();
        page = program.page;
        scene.startSource(TONE, { channels: 2, extra: ['--signal', 'tone'] });
        await sourceListed(page, source);
        await page.link(source, 'CH 1', SENDER, 'CH 1');
        await hookLevels(page);
        await page.open('source', source);
        await page.open('sender', SENDER);

        const near = (db) => typeof db === 'number' && Math.abs(db - TONE_DB) <= 1;
        const levels = await until(
            'the meters to read the tone',
            async () => {
                const latest = await latestLevels(page);
                const at = latest?.sources?.[source];
                const out = latest?.senders?.[SENDER];
                return at && out && near(at[0]) && near(at[1]) && near(out[0]) ? latest : false;
            },
            { timeoutMs: 20_000 },
        );
        assert.equal(levels.senders[SENDER].length, 4);
        for (const silent of levels.senders[SENDER].slice(1)) assert.ok(silent < -60, `unfed channel at ${silent} dBFS`);

        // -12 dBFS lies four fifths along the -60..0 dB scale.
        const expected = ((TONE_DB + 60) / 60) * 100;
        await until('the drawn meters', async () => {
            const drawnSource = await drawnLevel(page, 'source', source, 'CH 1');
            const drawnSender = await drawnLevel(page, 'sender', SENDER, 'CH 1');
            const drawnSilent = await drawnLevel(page, 'sender', SENDER, 'CH 2');
            return Math.abs(drawnSource - expected) <= 2 && Math.abs(drawnSender - expected) <= 2 && drawnSilent === 0;
        });
    });

    world.it('a source killed with -9 shows gone with its rows offline, and both come back when it returns', async (scene) => {
        // What the page shows: the source's badge and whether its rows are offline.
        const shown = () =>
            page.call((name) => {
                const item = [...document.getElementById('availableSourcesList').children].find(
                    (li) => li.querySelector('.available-ndi-name')?.textContent === name,
                );
                const rows = [...document.querySelectorAll('.offline')].length;
                return { listed: Boolean(item), state: item?.querySelector('.health-state')?.textContent ?? null, offlineRows: rows };
            }, source);
        await until('the source receiving', async () => (await shown()).state === 'receiving');
        assert.equal((await shown()).offlineRows, 0);

        const tone = scene.procs.find((p) => p.label === `testsrc ${TONE}`);
        const killedAt = Date.now();
        await tone.kill9();
        await until('the source gone and its rows offline', async () => {
            const now = await shown();
            return (!now.listed || now.state === 'gone') && now.offlineRows === 2;
        }, { timeoutMs: 10_000, intervalMs: 100 });
        const goneAfter = Date.now() - killedAt;

        const restartedAt = Date.now();
        scene.startSource(TONE, { channels: 2, extra: ['--signal', 'tone'] });
        await until('the source back and its rows online', async () => {
            const now = await shown();
            return now.listed && now.state !== 'gone' && now.offlineRows === 0;
        }, { timeoutMs: 10_000, intervalMs: 100 });
        const backAfter = Date.now() - restartedAt;
        // Its audio is measured again by the next probe of its channels.
        await until('the source receiving again', async () => (await shown()).state === 'receiving', { timeoutMs: 10_000 });
        console.log(`# gone shown after ${goneAfter} ms, back after ${backAfter} ms`);
        // Discovery looks every 2 s: 3 s is the usual worst case, 5 s leaves room for a busy machine.
        assert.ok(goneAfter <= 5000 && backAfter <= 5000, `gone after ${goneAfter} ms, back after ${backAfter} ms`);
    });

    world.it('the program shuts down cleanly', async () => {
        assert.deepEqual(await program.shutdownProblems(), []);
    });
});
