// Behaviour of the routing page in headless Chromium against a fake bridge.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {launchBrowser, openPage} from './page-harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SOURCES = {
    'A (cam)' : 2,
    'B (mix)' : 4,
    'Gfx (titles)' : 0,
    'Pending (x)' : -1
};
const SENDERS = {
    Monitor : 2,
    'Out 1' : 4,
    'Out 2' : 2,
    'Video Only' : 0
};
const audio = (sourceName, sourceChannel, senderName, senderChannel) =>
    ({sourceName, sourceChannel, senderName, senderChannel});
const video = (sourceName, senderName) => ({sourceName, sourceChannel : 'Video', senderName, senderChannel : 'Video'});

// Opens a page, loads the usual sources and senders (plus `connections`), runs
// `body` and closes the page; page errors fail the test.
async function withPage(body, {connections = [], load = true, ...options} = {}) {
    const ui = await openPage(browser, options);
    try {
        if (load)
            await ui.load({sources : SOURCES, senders : SENDERS, connections});
        await body(ui);
        assert.deepEqual(ui.pageErrors, []);
        assert.deepEqual(ui.dialogs, []);
    } finally {
        await ui.close();
    }
}

// The captions in an opened item, in order ("Audio Delay" for the delay toggle).
function nestedCaptions(ui, side, name) {
    return ui.item(side, name)
        .evaluate(
            (item) => [...item.querySelector('.nested').children].map(
                (li) => li.querySelector('.delay-caption')?.textContent ?? li.textContent),
        );
}

function itemNames(ui, side) { return ui.list(side).locator('.available-ndi-name').allTextContents(); }

describe('start-up', () => {
    test('covers the page until the channel opens, then shows the bridge texts and calls uiReady last', async () => {
        const ui = await openPage(browser, {holdChannel : true});
        try {
            assert.equal(await ui.isShown('mainLoader'), true);
            assert.equal(await ui.isShown('mainOverlay'), true);
            assert.deepEqual(await ui.calls(), []);

            await ui.page.evaluate(() => window.__fake.openChannel());
            assert.equal(await ui.isShown('mainLoader'), false);
            assert.equal(await ui.isShown('mainOverlay'), false);
            assert.equal(await ui.text('productVersion'), 'v1.5.2');
            assert.equal(await ui.page.title(), 'Quorvane');
            assert.equal(await ui.text('productTitle'), 'Quorvane');
            assert.equal(await ui.text('aboutNdiVersion'), 'NDI Lib v6.1.1');

            const raw = await ui.rawCalls();
            const connected = raw.filter((c) => c.connect).map((c) => c.connect).sort();
            assert.deepEqual(connected, [
                'connectionsUpdated', 'levelsUpdated', 'loadFailed', 'loadStarted', 'saveFailed', 'saved',
                'senderRefused', 'sendersUpdated', 'setAVDelaySignal', 'sourceHealthUpdated', 'sourcesUpdated',
                'statusUpdated'
            ]);
            assert.equal(raw.at(-1).slot, 'uiReady');
            assert.equal(raw.filter((c) => c.slot === 'uiReady').length, 1);
        } finally {
            await ui.close();
        }
    });

    test('loads its fonts and images from the program and nothing from outside', async () => {
        await withPage(async (ui) => {
            const loaded = await ui.page.evaluate(async () => {
                await document.fonts.ready;
                const resources = performance.getEntriesByType('resource').map((r) => new URL(r.name).pathname);
                return {
                    fonts : [...document.fonts ]
                                .filter((f) => f.family.includes('Lato') && f.status === 'loaded')
                                .map((f) => f.weight)
                                .sort(),
                    logo : document.querySelector('.logo').naturalWidth > 0,
                    resources,
                };
            });
            assert.deepEqual(loaded.fonts, [ '400', '700' ]);
            assert.equal(loaded.logo, true);
            assert.ok(loaded.resources.includes('/assets/background.jpg'));
            assert.ok(loaded.resources.includes('/assets/fonts/Lato-Regular.ttf'));
            assert.deepEqual(ui.foreignRequests, []);
        });
    });
});

describe('messages', () => {
    test('a sources message lists measured sources in name order; an unmeasured one appears once it has a count',
         async () => {
             await withPage(async (ui) => {
                 assert.deepEqual(await itemNames(ui, 'source'), [ 'A (cam)', 'B (mix)', 'Gfx (titles)' ]);
                 await ui.expand('source', 'Gfx (titles)');
                 assert.deepEqual(await nestedCaptions(ui, 'source', 'Gfx (titles)'), [ 'Select All', 'Video' ]);
                 await ui.expand('source', 'A (cam)');
                 assert.deepEqual(await nestedCaptions(ui, 'source', 'A (cam)'),
                                  [ 'Select All', 'CH 1', 'CH 2', 'Video' ]);

                 await ui.emit('sourcesUpdated', {...SOURCES, 'Pending (x)' : 0, '10 (num)' : 1, '9 (num)' : 1});
                 assert.deepEqual(await itemNames(ui, 'source'),
                                  [ '10 (num)', '9 (num)', 'A (cam)', 'B (mix)', 'Gfx (titles)', 'Pending (x)' ]);

                 const from = await ui.page.evaluate(() => window.__fake.calls.length);
                 await ui.emit('sourcesUpdated', '{"A (cam)": 2'); // cut short
                 assert.equal((await itemNames(ui, 'source')).length, 6);
                 const logged = await ui.page.evaluate((n) => window.__fake.calls.slice(n).map((c) => c.slot), from);
                 assert.deepEqual(logged, [ 'console' ]);
             });
         });

    const senderCases = [
        {name : 'Out 2', captions : [ 'Select All', 'Remove Sender', 'Audio Delay', 'CH 1', 'CH 2', 'Video' ]},
        {name : 'Video Only', captions : [ 'Select All', 'Remove Sender', 'Video' ]},
        {name : 'Monitor', captions : [ 'Select All', 'CH 1', 'CH 2' ]},
    ];
    test('sender items offer the controls their kind allows, closed until opened', async () => {
        await withPage(async (ui) => {
            for (const {name, captions} of senderCases) {
                const nested = ui.item('sender', name).locator('.nested');
                assert.equal(await nested.isVisible(), false, name);
                await ui.item('sender', name).locator('.available-ndi-name').click();
                assert.equal(await nested.isVisible(), true, name);
                assert.deepEqual(await nestedCaptions(ui, 'sender', name), captions, name);
            }
            const delay = ui.item('sender', 'Out 2').locator('.delay-container');
            assert.equal(await delay.evaluate((d) => getComputedStyle(d).opacity), '0');
            await ui.item('sender', 'Out 2').locator('.available-ndi-name').click();
            assert.equal(await ui.item('sender', 'Out 2').locator('.nested').isVisible(), false);
        });
    });

    test('a connections message adds pairs counted from 1; the next senders message drops them without bridge calls',
         async () => {
             await withPage(
                 async (ui) => {
                     assert.deepEqual(await ui.pairs(), [
                         [ 'A (cam) > CH 1', 'CH 3 < Out 1' ],
                         [ 'B (mix) > Video', 'Video < Out 2' ],
                     ]);
                     const ids = await ui.page.evaluate(
                         () => [...document.querySelectorAll('#connectedSources > .connection-item')].map(
                             (row) => [...row.children].map((c) => c.id)));
                     for (const row of ids) {
                         for (const id of row)
                             assert.match(
                                 id,
                                 /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}[0-9a-f-]{36}$/);
                         assert.equal(new Set(row.map((id) => id.slice(0, 36))).size, 1);
                     }
                     const before = await ui.callCount();
                     await ui.emit('sendersUpdated', SENDERS);
                     assert.deepEqual(await ui.pairs(), []);
                     assert.deepEqual(await ui.calls(before), []);
                 },
                 {connections : [ audio('A (cam)', 0, 'Out 1', 2), video('B (mix)', 'Out 2') ]},
             );
         });
});

describe('selection', () => {
    // Each step is [item, caption]; "+" holds Ctrl.
    const cases = [
        {title : 'a click selects one channel', steps : [ [ 'A (cam)', 'CH 1' ] ], selected : [ 'A (cam)/1' ]},
        {
            title : 'a plain click on another channel leaves only that one',
            steps : [ [ 'A (cam)', 'CH 1' ], [ 'A (cam)', 'CH 2' ] ],
            selected : [ 'A (cam)/2' ]
        },
        {
            title : 'Ctrl adds in click order, across items',
            steps : [ [ 'A (cam)', 'CH 2' ], [ 'B (mix)', '+CH 1' ], [ 'A (cam)', '+Video' ] ],
            selected : [ 'A (cam)/2', 'B (mix)/1', 'A (cam)/Video' ]
        },
        {
            title : 'Ctrl on a selected channel removes just that one',
            steps : [ [ 'A (cam)', 'CH 1' ], [ 'A (cam)', '+Video' ], [ 'A (cam)', '+CH 1' ] ],
            selected : [ 'A (cam)/Video' ]
        },
        {
            title : 'a plain click on a selected channel clears the side',
            steps : [ [ 'A (cam)', 'CH 1' ], [ 'A (cam)', '+CH 2' ], [ 'A (cam)', 'CH 2' ] ],
            selected : []
        },
    ];
    for (const {title, steps, selected} of cases) {
        test(title, async () => {
            await withPage(async (ui) => {
                for (const [name, caption] of steps)
                    await ui.select('source', name, caption);
                assert.deepEqual(await ui.selection('source'), selected);
                const shown = selected.map((s) => s.replace(/\/(\d+)$/, '/CH $1'));
                assert.deepEqual((await ui.highlighted('source')).sort(), shown.sort());
                assert.deepEqual(await ui.selection('sender'), []);
            });
        });
    }

    test('Select All alternates per item between all channels and none, and keeps its count across a Link',
         async () => {
             await withPage(async (ui) => {
                 await ui.select('sender', 'Out 2', 'CH 1');
                 const selectAll = ui.item('sender', 'Out 1').getByRole('button', {name : 'Select All'});
                 await ui.expand('sender', 'Out 1');
                 await selectAll.click();
                 const all = [ 'Out 1/1', 'Out 1/2', 'Out 1/3', 'Out 1/4', 'Out 1/Video' ];
                 assert.deepEqual(await ui.selection('sender'), all);
                 assert.equal((await ui.highlighted('sender')).length, 5);
                 await selectAll.click();
                 assert.deepEqual(await ui.selection('sender'), []);
                 assert.deepEqual(await ui.highlighted('sender'), []);
                 await selectAll.click();
                 assert.deepEqual(await ui.selection('sender'), all);
                 await ui.select('source', 'A (cam)', 'CH 1');
                 await ui.page.click('#linkButton');
                 assert.deepEqual(await ui.pairs(), [ [ 'A (cam) > CH 1', 'CH 1 < Out 1' ] ]);
                 await selectAll.click(); // 4th press: clears, selects nothing
                 assert.deepEqual(await ui.selection('sender'), []);
             });
         });
});

describe('link', () => {
    // src/snd: [item, caption] clicks on each side ("+" holds Ctrl).
    const cases = [
        {
            title : 'pairs the selections in order, counting channels from 0 for the bridge',
            src : [ [ 'A (cam)', 'CH 1' ], [ 'A (cam)', '+CH 2' ] ],
            snd : [ [ 'Out 1', 'CH 3' ], [ 'Out 1', '+CH 4' ] ],
            calls :
                [ [ 'connectionAdded', 'A (cam)', 0, 'Out 1', 2 ], [ 'connectionAdded', 'A (cam)', 1, 'Out 1', 3 ] ],
            added : [ [ 'A (cam) > CH 1', 'CH 3 < Out 1' ], [ 'A (cam) > CH 2', 'CH 4 < Out 1' ] ],
        },
        {
            title : 'ignores the surplus of the longer side',
            src : [ [ 'B (mix)', 'CH 1' ], [ 'B (mix)', '+CH 2' ], [ 'B (mix)', '+CH 3' ] ],
            snd : [ [ 'Out 1', 'CH 1' ] ],
            calls : [ [ 'connectionAdded', 'B (mix)', 0, 'Out 1', 0 ] ],
            added : [ [ 'B (mix) > CH 1', 'CH 1 < Out 1' ] ],
        },
        {
            title : 'refuses a connected sender channel and still links the other pairs',
            existing : [ audio('A (cam)', 0, 'Out 1', 0) ],
            src : [ [ 'B (mix)', 'CH 1' ], [ 'B (mix)', '+CH 2' ] ],
            snd : [ [ 'Out 1', 'CH 1' ], [ 'Out 1', '+CH 2' ] ],
            calls : [ [ 'connectionAdded', 'B (mix)', 1, 'Out 1', 1 ] ],
            added : [ [ 'B (mix) > CH 2', 'CH 2 < Out 1' ] ],
            error : 'Sender channel already in use',
        },
        {
            title : 'sends a source video to the first video entry of the senders',
            src : [ [ 'A (cam)', 'Video' ] ],
            snd : [ [ 'Out 2', 'CH 1' ], [ 'Out 2', '+Video' ] ],
            calls : [ [ 'videoConnectionAdded', 'A (cam)', 'Out 2' ] ],
            added : [ [ 'A (cam) > Video', 'Video < Out 2' ] ],
        },
        {
            title : 'gives a sender video the first video entry of the sources',
            src : [ [ 'A (cam)', 'CH 1' ], [ 'B (mix)', '+Video' ] ],
            snd : [ [ 'Out 2', 'Video' ] ],
            calls : [ [ 'videoConnectionAdded', 'B (mix)', 'Out 2' ] ],
            added : [ [ 'B (mix) > Video', 'Video < Out 2' ] ],
        },
        {
            title : 'never pairs an audio channel with a video channel, says so, and links the other pairs',
            src : [ [ 'A (cam)', 'CH 1' ], [ 'A (cam)', '+CH 2' ] ],
            snd : [ [ 'Out 2', 'Video' ], [ 'Out 1', '+CH 1' ] ],
            calls : [ [ 'connectionAdded', 'A (cam)', 1, 'Out 1', 0 ] ],
            added : [ [ 'A (cam) > CH 2', 'CH 1 < Out 1' ] ],
            error : 'Video of "Out 2" can only be linked to a source\'s Video',
        },
        {
            title : 'shows every reason once, one per line, in the order of the pairs',
            existing : [ audio('A (cam)', 0, 'Out 1', 0) ],
            src : [ [ 'B (mix)', 'CH 1' ], [ 'B (mix)', '+CH 2' ], [ 'B (mix)', '+CH 3' ], [ 'B (mix)', '+CH 4' ] ],
            snd : [ [ 'Out 2', 'Video' ], [ 'Out 1', '+CH 1' ], [ 'Out 1', '+CH 2' ], [ 'Video Only', '+Video' ] ],
            calls : [ [ 'connectionAdded', 'B (mix)', 2, 'Out 1', 1 ] ],
            added : [ [ 'B (mix) > CH 3', 'CH 2 < Out 1' ] ],
            error : 'Video of "Out 2" can only be linked to a source\'s Video\nSender channel already in use\n' +
                        'Video of "Video Only" can only be linked to a source\'s Video',
        },
    ];
    for (const {title, existing = [], src, snd, calls, added, error} of cases) {
        test(title, async () => {
            await withPage(
                async (ui) => {
                    const pairsBefore = await ui.pairs();
                    for (const [name, caption] of src)
                        await ui.select('source', name, caption);
                    for (const [name, caption] of snd)
                        await ui.select('sender', name, caption);
                    const from = await ui.callCount();
                    await ui.page.click('#linkButton');
                    assert.deepEqual(await ui.calls(from), calls);
                    assert.deepEqual(await ui.pairs(), [...pairsBefore, ...added ]);
                    assert.equal(await ui.isShown('errorMsgPopup'), !!error);
                    if (error)
                        assert.equal(await ui.text('errorMsgPopupText'), error);
                    for (const side of ['source', 'sender']) {
                        assert.deepEqual(await ui.selection(side), []);
                        assert.deepEqual(await ui.highlighted(side), []);
                    }
                },
                {connections : existing},
            );
        });
    }
});

describe('removing connections and senders', () => {
    const connections = [
        audio('A (cam)', 0, 'Out 1', 2),
        video('B (mix)', 'Out 2'),
        audio('B (mix)', 3, 'Out 1', 0),
        audio('A (cam)', 1, 'Out 2', 1),
    ];
    const trashCases = [
        {row : 0, call : [ 'connectionRemoved', 'A (cam)', 0, 'Out 1', 2 ]},
        {row : 1, call : [ 'videoConnectionRemoved', 'B (mix)', 'Out 2' ]},
    ];
    for (const {row, call} of trashCases) {
        test(`the trash button of a pair removes both rows and calls ${call[0]}`, async () => {
            await withPage(
                async (ui) => {
                    const all = await ui.pairs();
                    const from = await ui.callCount();
                    await ui.page.locator('.connection-item-trash-button').nth(row).click();
                    assert.deepEqual(await ui.calls(from), [ call ]);
                    assert.deepEqual(await ui.pairs(), all.filter((_, i) => i !== row));
                },
                {connections},
            );
        });
    }

    test('Remove All removes every pair in order with one call each', async () => {
        await withPage(
            async (ui) => {
                const from = await ui.callCount();
                await ui.page.click('#removeAllButton');
                assert.deepEqual(await ui.calls(from), [
                    [ 'connectionRemoved', 'A (cam)', 0, 'Out 1', 2 ],
                    [ 'videoConnectionRemoved', 'B (mix)', 'Out 2' ],
                    [ 'connectionRemoved', 'B (mix)', 3, 'Out 1', 0 ],
                    [ 'connectionRemoved', 'A (cam)', 1, 'Out 2', 1 ],
                ]);
                assert.deepEqual(await ui.pairs(), []);
            },
            {connections},
        );
    });

    test('Remove Sender removes its pairs first, then the item, then tells the bridge', async () => {
        await withPage(
            async (ui) => {
                await ui.select('sender', 'Out 1', 'CH 2');
                await ui.select('sender', 'Out 2', '+CH 1');
                const from = await ui.callCount();
                await ui.item('sender', 'Out 1').getByRole('button', {name : 'Remove Sender'}).click();
                assert.deepEqual(await ui.calls(from), [
                    [ 'connectionRemoved', 'A (cam)', 0, 'Out 1', 2 ],
                    [ 'connectionRemoved', 'B (mix)', 3, 'Out 1', 0 ],
                    [ 'senderRemoved', 'Out 1' ],
                ]);
                assert.deepEqual(await itemNames(ui, 'sender'), [ 'Monitor', 'Out 2', 'Video Only' ]);
                assert.deepEqual(await ui.pairs(), [
                    [ 'B (mix) > Video', 'Video < Out 2' ],
                    [ 'A (cam) > CH 2', 'CH 2 < Out 2' ],
                ]);
                assert.deepEqual(await ui.selection('sender'), [ 'Out 2/1' ]);
            },
            {connections},
        );
    });
});

describe('add sender', () => {
    async function submit(ui, name, channels) {
        if (!(await ui.isShown('addSenderPopup')))
            await ui.page.click('#addSenderButton');
        await ui.page.fill('#senderNameTextInput', name);
        await ui.page.fill('#senderChannelsTextInput', '');
        await ui.page.focus('#senderChannelsTextInput');
        await ui.page.keyboard.type(channels);
        await ui.page.click('#addSenderPopupButton');
    }

    const range = 'Error: Audio channels must be a whole number from 0 to 64';
    const refused = [
        {name : '', channels : '2', error : 'Error: Sender name is required'},
        {name : '', channels : '', error : 'Error: Sender name is required'},
        {name : 'New', channels : '', error : 'Error: Sender channels is required'},
        {name : 'New', channels : 'e', error : 'Error: Sender channels is required'},
        {name : 'New', channels : '-1', error : range},
        {name : 'New', channels : '1.5', error : range},
        {name : 'New', channels : '65', error : range},
        {name : 'Out 1', channels : '2', error : 'Error: Sender name already in use'},
    ];
    test('refuses bad input with the first failing rule and calls nothing', async () => {
        await withPage(async (ui) => {
            for (const {name, channels, error} of refused) {
                const from = await ui.callCount();
                await submit(ui, name, channels);
                const label = `${JSON.stringify(name)} / ${JSON.stringify(channels)}`;
                assert.equal(await ui.text('addSenderErrorMsg'), error, label);
                assert.equal(await ui.isShown('addSenderErrorMsg'), true, label);
                assert.equal(await ui.isShown('addSenderPopup'), true, label);
                assert.deepEqual(await ui.calls(from), [], label);
            }
            assert.deepEqual(await itemNames(ui, 'sender'), Object.keys(SENDERS));
        });
    });

    const accepted = [
        {
            name : 'out 1',
            channels : '2',
            captions : [ 'Select All', 'Remove Sender', 'Audio Delay', 'CH 1', 'CH 2', 'Video' ]
        },
        {name : 'Pictures', channels : '0', captions : [ 'Select All', 'Remove Sender', 'Video' ]},
        {name : 'Wide', channels : '64'},
    ];
    test('adds a valid sender at the end of the list and tells the bridge the count as a number', async () => {
        await withPage(async (ui) => {
            await submit(ui, '', '1'); // an earlier error must not stay visible
            for (const {name, channels, captions} of accepted) {
                const from = await ui.callCount();
                await submit(ui, name, channels);
                assert.deepEqual(await ui.calls(from), [ [ 'senderAdded', name, Number(channels) ] ]);
                for (const id of ['addSenderPopup', 'mainOverlay', 'addSenderErrorMsg'])
                    assert.equal(await ui.isShown(id), false, id);
                assert.equal((await itemNames(ui, 'sender')).at(-1), name);
                if (captions) {
                    await ui.expand('sender', name);
                    assert.deepEqual(await nestedCaptions(ui, 'sender', name), captions);
                }
            }
            assert.equal(await ui.item('sender', 'Wide').locator('.tree-view-leaf-item').count(), 65);
        });
    });

    test('with 64 senders, Monitor included, a new one is refused in the error pop-up and the bridge is not called',
         async () => {
             await withPage(async (ui) => {
                 const full = {...SENDERS};
                 for (let i = Object.keys(full).length; i < 64; i++)
                     full[`Extra ${String(i).padStart(2, '0')}`] = 1;
                 await ui.emit('sendersUpdated', full);
                 const from = await ui.callCount();
                 await submit(ui, 'One more', '2');
                 assert.equal(await ui.isShown('errorMsgPopup'), true);
                 assert.equal(await ui.text('errorMsgPopupText'),
                              'Cannot add sender "One more": there are already 64 senders, the most there can be');
                 assert.equal(await ui.isShown('addSenderPopup'), false);
                 assert.deepEqual(await ui.calls(from), []);
                 assert.deepEqual(await itemNames(ui, 'sender'), Object.keys(full).sort());
             });
         });

    test('a sender the bridge refuses goes again with its rows, without bridge calls, and the reason is shown',
         async () => {
             await withPage(async (ui) => {
                 await submit(ui, 'New', '2');
                 await ui.select('source', 'A (cam)', 'CH 1');
                 await ui.select('sender', 'New', 'CH 2');
                 await ui.page.click('#linkButton');
                 assert.equal((await ui.pairs()).length, 1);
                 const from = await ui.callCount();
                 const reason = 'Cannot add sender "New": there are already 64 senders, the most there can be';
                 await ui.page.evaluate(([ n, m ]) => window.__fake.emit('senderRefused', n, m), [ 'New', reason ]);
                 assert.deepEqual(await itemNames(ui, 'sender'), Object.keys(SENDERS));
                 assert.deepEqual(await ui.pairs(), []);
                 assert.equal(await ui.text('errorMsgPopupText'), reason);
                 assert.equal(await ui.isShown('errorMsgPopup'), true);
                 assert.deepEqual(await ui.calls(from), []);
             });
         });
});

describe('delay control', () => {
    async function openDelay(ui, name) {
        await ui.expand('sender', name);
        await ui.item('sender', name).locator('.delay-toggle').click();
        return {
            slider : ui.item('sender', name).locator('.slider'),
            label : ui.item('sender', name).locator('.delay-label'),
        };
    }

    test('each slider step sends the delay and updates the label; the reset button sends 0', async () => {
        await withPage(async (ui) => {
            const {slider, label} = await openDelay(ui, 'Out 1');
            assert.equal(await label.getAttribute('id'), 'delay_Out 1');
            assert.equal(await label.textContent(), 'Delay: 0 ms');
            const from = await ui.callCount();
            await slider.focus();
            for (let i = 0; i < 3; i++)
                await ui.page.keyboard.press('ArrowRight');
            assert.deepEqual(await ui.calls(from), [ 1, 2, 3 ].map((v) => ['setAVDelay', 'Out 1', v]));
            assert.equal(await label.textContent(), 'Delay: 3 ms');
            await ui.page.keyboard.press('Home');
            assert.deepEqual((await ui.calls(from)).at(-1), [ 'setAVDelay', 'Out 1', -2000 ]);
            assert.equal(await label.textContent(), 'Delay: -2000 ms');

            const beforeReset = await ui.callCount();
            await ui.item('sender', 'Out 1').getByRole('button', {name : '0 ms'}).click();
            assert.deepEqual(await ui.calls(beforeReset), [ [ 'setAVDelay', 'Out 1', 0 ] ]);
            assert.equal(await slider.inputValue(), '0');
            assert.equal(await label.textContent(), 'Delay: 0 ms');
        });
    });

    const messages = [
        {delay : 250, slider : '250'},
        {delay : 3000, slider : '2000'},
        {delay : -2500, slider : '-2000'},
    ];
    test('a delay message moves the slider as far as it goes and shows the true value', async () => {
        await withPage(async (ui) => {
            const {slider, label} = await openDelay(ui, 'Out 2');
            const from = await ui.callCount();
            for (const {delay, slider : expected} of messages) {
                await ui.emit('setAVDelaySignal', {senderDelay : delay, senderName : 'Out 2'});
                assert.equal(await slider.inputValue(), expected, String(delay));
                assert.equal(await label.textContent(), `Delay: ${delay} ms`);
            }
            await ui.emit('setAVDelaySignal', {senderDelay : 100, senderName : 'Video Only'});
            await ui.emit('setAVDelaySignal', {senderDelay : 100, senderName : 'Monitor'});
            assert.deepEqual(await ui.calls(from), []);

            await ui.emit('sendersUpdated', SENDERS);
            assert.equal(await ui.item('sender', 'Out 2').locator('.slider').inputValue(), '0');
            assert.equal(await ui.item('sender', 'Out 2').locator('.delay-label').textContent(), 'Delay: 0 ms');
        });
    });
});

// Fake timers that move only when a test runs them: an installed clock still
// follows real time, which on a busy machine fires the filter timer early.
async function pausedClock(ui) {
    await ui.page.clock.install();
    await ui.page.clock.pauseAt(Date.now() + 1000);
}

describe('filters', () => {
    const connections = [ audio('A (cam)', 0, 'Out 1', 2), video('B (mix)', 'Out 2'), audio('B (mix)', 1, 'Out 1', 0) ];

    async function type(ui, id, text) {
        await ui.page.focus(`#${id}`);
        await ui.page.keyboard.type(text);
    }

    async function clear(ui, id) {
        await ui.page.focus(`#${id}`);
        await ui.page.keyboard.press('Control+A');
        await ui.page.keyboard.press('Backspace');
    }

    const visibleSources = (ui) =>
        ui.list('source').locator('.tree-view-item:visible .available-ndi-name').allTextContents();

    test('the inputs filter runs 500 ms after typing and matches what an item shows, ignoring case', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            await ui.expand('source', 'B (mix)');
            await type(ui, 'filterInputs', 'CAM');
            await ui.page.clock.runFor(499);
            assert.deepEqual(await visibleSources(ui), [ 'A (cam)', 'B (mix)', 'Gfx (titles)' ]);
            await ui.page.clock.runFor(1);
            assert.deepEqual(await visibleSources(ui), [ 'A (cam)' ]);

            await clear(ui, 'filterInputs');
            await type(ui, 'filterInputs', 'ch 4'); // only the opened B shows a CH 4
            await ui.page.clock.runFor(500);
            assert.deepEqual(await visibleSources(ui), [ 'B (mix)' ]);

            await ui.emit('sourcesUpdated', SOURCES); // a rebuilt tree keeps the filter
            assert.deepEqual(await visibleSources(ui), [ 'B (mix)' ]);

            await clear(ui, 'filterInputs');
            await ui.page.clock.runFor(500);
            assert.deepEqual(await visibleSources(ui), [ 'A (cam)', 'B (mix)', 'Gfx (titles)' ]);
        }, {connections});
    });

    test('the three boxes share one timer: typing in another box cancels the pending run', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            await type(ui, 'filterInputs', 'zzz');
            await ui.page.clock.runFor(200);
            await type(ui, 'filterDest', 'out 2');
            await ui.page.clock.runFor(1000);
            assert.deepEqual(await visibleSources(ui), [ 'A (cam)', 'B (mix)', 'Gfx (titles)' ]);
            assert.deepEqual(await ui.visiblePairs(), [ false, true, false ]);
        }, {connections});
    });

    test('the connection filter tests source rows when filterSources has text, otherwise sender rows', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            await type(ui, 'filterDest', 'OUT 1');
            await type(ui, 'filterSources', 'b (');
            await ui.page.clock.runFor(500);
            assert.deepEqual(await ui.visiblePairs(), [ false, true, true ]);

            await clear(ui, 'filterSources');
            await ui.page.clock.runFor(500);
            assert.deepEqual(await ui.visiblePairs(), [ true, false, true ]);

            await type(ui, 'filterDest', ' <'); // "CH 1 < Out 1" does not contain "out 1 <"
            await ui.page.clock.runFor(500);
            assert.deepEqual(await ui.visiblePairs(), [ false, false, false ]);

            await clear(ui, 'filterDest');
            await ui.page.clock.runFor(500);
            assert.deepEqual(await ui.visiblePairs(), [ true, true, true ]);
        }, {connections});
    });
});

describe('file buttons and pop-ups', () => {
    test('with a bridge that does not report saves, Save shows "Configuration Saved" before it saves', async () => {
        await withPage(async (ui) => {
            const from = await ui.callCount();
            await ui.page.click('#loadConfigButton');
            await ui.page.click('#saveConfigAsButton');
            assert.equal(await ui.isShown('mainOverlay'), false);
            await ui.page.click('#saveConfigButton');
            assert.deepEqual(
                await ui.calls(from),
                [ [ 'loadFileButtonPressed' ], [ 'saveAsFileButtonPressed' ], [ 'saveFileButtonPressed' ] ]);
            const save = (await ui.rawCalls()).find((c) => c.slot === 'saveFileButtonPressed');
            assert.deepEqual(save.popups, [ 'savedMsgPopup' ]);
            assert.equal(await ui.page.locator('#savedMsgPopup h3').textContent(), 'Configuration Saved');
            await ui.page.click('#savedMsgPopupCloseButton');
            assert.equal(await ui.isShown('savedMsgPopup'), false);
            assert.equal(await ui.isShown('mainOverlay'), false);
        }, {without : [ 'saved' ]});
    });

    for (const without of [[], [ 'saved' ]]) {
        test(`a failed save shows the reason and no saved pop-up (${
                 without.length ? 'bridge without saved' : 'bridge with saved'})`,
             async () => {
                 await withPage(async (ui) => {
                     await ui.page.click('#saveConfigButton');
                     const reason = 'Could not write /home/u/show.zelkac: Permission denied';
                     await ui.emit('saveFailed', reason);
                     assert.equal(await ui.isShown('savedMsgPopup'), false);
                     assert.equal(await ui.isShown('errorMsgPopup'), true);
                     assert.equal(await ui.text('errorMsgPopupText'), reason);
                     await ui.page.click('#errorMsgPopupCloseButton');
                     assert.equal(await ui.isShown('mainOverlay'), false);
                 }, {without});
             });
    }

    test('a refused load shows the reason', async () => {
        await withPage(async (ui) => {
            await ui.page.click('#loadConfigButton');
            const reason = 'Cannot load "/home/u/big.zelkac": at /senderChannelMappings: 300 senders, more than 64';
            await ui.page.evaluate((text) => window.__fake.emit('loadFailed', text), reason);
            assert.equal(await ui.isShown('errorMsgPopup'), true);
            assert.equal(await ui.text('errorMsgPopupText'), reason);
        });
    });

    test('works with a bridge that has no failed-save signal', async () => {
        await withPage(
            async (ui) => {
                assert.deepEqual((await ui.rawCalls()).filter((c) => c.connect === 'saveFailed'), []);
                await ui.page.click('#saveConfigButton');
                assert.equal(await ui.isShown('savedMsgPopup'), true);
            },
            {saveFailed : false, without : [ 'saved' ]},
        );
    });

    test('About shows the title, NDI version and runtime; a click on the overlay closes every pop-up', async () => {
        await withPage(async (ui) => {
            await ui.page.click('#aboutButton');
            assert.equal(await ui.isShown('aboutPopup'), true);
            assert.equal(await ui.text('productTitle'), 'Quorvane');
            assert.equal(await ui.text('aboutNdiVersion'), 'NDI Lib v6.1.1');
            // A library path is shown as text, whatever characters it holds.
            assert.equal(await ui.text('aboutNdiRuntime'),
                         'NDI runtime: NDI SDK 6.1.1, /opt/<ndi>/libndi.so.6, standard');
            await ui.page.evaluate(() => showErrorPopupWithMsg('second'));
            await ui.page.mouse.click(10, 10);
            for (const id of ['aboutPopup', 'errorMsgPopup', 'mainOverlay'])
                assert.equal(await ui.isShown(id), false, id);
            await ui.page.click('#addSenderButton');
            await ui.page.mouse.click(10, 10);
            assert.equal(await ui.isShown('addSenderPopup'), false);
        });
    });
});

describe('untrusted names', () => {
    const hostile =
        [ '<img src=x onerror=alert(1)>', '"; qmlWrapper.senderRemoved("x"); "', "x'][id^='", '</script><b>bold</b>' ];

    test('names are shown exactly as text everywhere and run nothing', async () => {
        const ui = await openPage(browser);
        try {
            const sources = Object.fromEntries(hostile.map((n) => [n, 1]));
            const senders = Object.fromEntries(hostile.map((n) => [n, 1]));
            await ui.load({sources, senders, connections : hostile.map((n) => audio(n, 0, n, 0))});
            await ui.emit('setAVDelaySignal', {senderDelay : 40, senderName : hostile[1]});
            await ui.expand('source', hostile[2]);
            assert.deepEqual((await ui.meteredReports()).at(-1), {sources : [ hostile[2] ], senders : []});
            await ui.emit('levelsUpdated', {sources : {[hostile[2]] : [ -30 ]}});
            await ui.nextFrame();
            assert.deepEqual(await ui.meters('source', hostile[2]), {'CH 1' : {level : 0.5, hold : 0.5, clip : false}});

            const sorted = [...hostile ].sort();
            assert.deepEqual(await itemNames(ui, 'source'), sorted);
            assert.deepEqual(await itemNames(ui, 'sender'), sorted);
            assert.deepEqual(await ui.pairs(), hostile.map((n) => [`${n} > CH 1`, `CH 1 < ${n}`]));
            assert.equal(await ui.item('sender', hostile[1]).locator('.delay-label').textContent(), 'Delay: 40 ms');

            // Use every path that handles a name.
            await ui.page.locator('.connection-item-trash-button').first().click();
            await ui.select('source', hostile[0], 'CH 1');
            await ui.select('sender', hostile[0], 'CH 1');
            await ui.page.click('#linkButton');
            await ui.page.click('#addSenderButton');
            await ui.page.fill('#senderNameTextInput', '<b onmouseover=alert(2)>x</b>');
            await ui.page.fill('#senderChannelsTextInput', '1');
            await ui.page.click('#addSenderPopupButton');
            await ui.page.fill('#filterInputs', "\"]'<b>");
            await ui.page.fill('#filterDest', "\"]'<b>");
            await ui.page.waitForTimeout(600);
            await ui.expand('sender', hostile[2]);
            await ui.item('sender', hostile[2]).getByRole('button', {name : 'Remove Sender'}).click();

            const calls = await ui.calls();
            assert.deepEqual(calls.slice(1), [
                [ 'connectionRemoved', hostile[0], 0, hostile[0], 0 ],
                [ 'connectionAdded', hostile[0], 0, hostile[0], 0 ],
                [ 'senderAdded', '<b onmouseover=alert(2)>x</b>', 1 ],
                [ 'connectionRemoved', hostile[2], 0, hostile[2], 0 ],
                [ 'senderRemoved', hostile[2] ],
            ]);
            const injected = await ui.page.evaluate(() => ({
                                                        images : document.querySelectorAll('img').length,
                                                        bold : document.querySelectorAll('b').length,
                                                    }));
            assert.deepEqual(injected, {images : 2, bold : 0}); // the two logos
            assert.deepEqual(ui.dialogs, []);
            assert.deepEqual(ui.pageErrors, []);
        } finally {
            await ui.close();
        }
    });
});

describe('selection after a rebuild', () => {
    test('a sources message keeps and re-highlights the channels that still exist and drops the rest', async () => {
        await withPage(async (ui) => {
            await ui.select('source', 'A (cam)', 'CH 2', '+CH 1');
            await ui.select('source', 'B (mix)', '+CH 4');
            await ui.emit('sourcesUpdated', {'A (cam)' : 1, 'Gfx (titles)' : 0});
            assert.deepEqual(await ui.selection('source'), [ 'A (cam)/1' ]);
            assert.deepEqual(await ui.highlighted('source'), [ 'A (cam)/CH 1' ]);

            await ui.select('sender', 'Out 1', 'CH 1', '+CH 2');
            const from = await ui.callCount();
            await ui.page.click('#linkButton');
            assert.deepEqual(await ui.calls(from), [ [ 'connectionAdded', 'A (cam)', 0, 'Out 1', 0 ] ]);
        });
    });

    test('a senders message keeps and re-highlights the sender channels that still exist', async () => {
        await withPage(async (ui) => {
            await ui.select('sender', 'Out 1', 'CH 4');
            await ui.select('sender', 'Out 2', '+Video');
            await ui.emit('sendersUpdated', {...SENDERS, 'Out 1' : 2});
            assert.deepEqual(await ui.selection('sender'), [ 'Out 2/Video' ]);
            assert.deepEqual(await ui.highlighted('sender'), [ 'Out 2/Video' ]);
        });
    });
});

describe('level meters', () => {
    const levels = (sources, senders = {}) => ({sources, senders});
    // What a meter shows, in whole pixels of its 64; the hold marker is hidden
    // at the bottom of the scale.
    const pixels = (fraction) => Math.round((Math.round(fraction * 64) / 64) * 100) / 100;
    const shown = (level, hold = level, clip = false) =>
        ({level : pixels(level), hold : hold === 0 ? null : pixels(hold), clip});
    const quiet = (count) => Object.fromEntries(Array.from({length : count}, (_, i) => [`CH ${i + 1}`, shown(0)]));

    // Plays the bridge: the same peaks for one source every 50 ms for `ms`.
    async function feed(ui, name, peaks, ms) {
        for (let t = 0; t < ms; t += 50) {
            await ui.emit('levelsUpdated', levels({[name] : peaks}));
            await ui.page.clock.runFor(50);
        }
    }

    // Each step acts, then the reports it caused are compared.
    const steps = [
        {act : (ui) => ui.expand('source', 'B (mix)'), reports : [ {sources : [ 'B (mix)' ], senders : []} ]},
        {act : (ui) => ui.expand('sender', 'Out 1'), reports : [ {sources : [ 'B (mix)' ], senders : [ 'Out 1' ]} ]},
        {
            act : (ui) => ui.expand('source', 'A (cam)'),
            reports : [ {sources : [ 'A (cam)', 'B (mix)' ], senders : [ 'Out 1' ]} ]
        },
        {
            act : async (ui) => {
                await ui.select('source', 'A (cam)', 'CH 1');
                await ui.item('sender', 'Out 1').getByRole('button', {name : 'Select All'}).click();
                await ui.page.click('#linkButton');
                await ui.load({sources : SOURCES, senders : SENDERS}); // redrawn, same items open
            },
            reports : []
        },
        {
            act : async (ui) => {
                await ui.page.fill('#filterInputs', 'cam');
                await ui.page.clock.runFor(500);
            },
            reports : [ {sources : [ 'A (cam)' ], senders : [ 'Out 1' ]} ]
        },
        {act : (ui) => ui.collapse('source', 'A (cam)'), reports : [ {sources : [], senders : [ 'Out 1' ]} ]},
        {
            act : async (ui) => {
                await ui.page.fill('#filterInputs', '');
                await ui.page.clock.runFor(500);
            },
            reports : [ {sources : [ 'B (mix)' ], senders : [ 'Out 1' ]} ]
        },
        {
            act : (ui) => ui.emit('sendersUpdated', {Monitor : 2, 'Out 2' : 2, 'Video Only' : 0}),
            reports : [ {sources : [ 'B (mix)' ], senders : []} ]
        },
    ];
    test('tells the bridge the open, unfiltered items whenever that set changes, and only then', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            assert.deepEqual(await ui.meteredReports(), []);
            for (const [i, {act, reports}] of steps.entries()) {
                const before = (await ui.meteredReports()).length;
                await act(ui);
                assert.deepEqual((await ui.meteredReports()).slice(before), reports, `step ${i}`);
            }
        });
    });

    const malformed = [
        'not JSON', 'null', '[]', '"B (mix)"', {sources : [ -10 ]}, {sources : {'B (mix)' : -10}},
        {sources : {'B (mix)' : {0 : -10}}}, {sources : {'B (mix)' : [ -10, '-10' ]}},
        {sources : {'B (mix)' : [ -10, null ]}}, {sources : {'B (mix)' : new Array(65).fill(-10)}},
        '{"sources": {"B (mix)": [1e999]}}', {senders : {'Out 2' : [ true ]}}, {senders : 'Out 2'},
        {sources : {'Gfx (titles)' : [ -10 ], 'b (mix)' : [ -10 ]}}, // closed; no such item
    ];
    test('a levels message moves the meters it names in the next frame and nothing else; malformed ones change nothing',
         async () => {
             await withPage(async (ui) => {
                 await pausedClock(ui);
                 for (const [side, name] of [[ 'source', 'A (cam)' ], [ 'source', 'B (mix)' ], [ 'sender', 'Out 2' ]])
                     await ui.expand(side, name);
                 assert.deepEqual(Object.keys(await ui.meters('sender', 'Out 2')), [ 'CH 1', 'CH 2' ]); // not Video
                 await ui.page.evaluate(
                     () =>
                         document.querySelectorAll('.tree-view-leaf-item').forEach((li) => { li.drawnBefore = true; }));

                 await ui.emit('levelsUpdated', levels({'B (mix)' : [ -30, -45, -6, -61 ]}, {'Out 2' : [ -15 ]}));
                 assert.deepEqual(await ui.meters('source', 'B (mix)'), quiet(4));
                 await ui.page.clock.runFor(20);
                 const expected = {
                     'A (cam)' : quiet(2),
                     'B (mix)' : {'CH 1' : shown(0.5), 'CH 2' : shown(0.25), 'CH 3' : shown(0.9), 'CH 4' : shown(0)},
                     'Out 2' : {'CH 1' : shown(0.75), 'CH 2' : shown(0)},
                 };
                 const all = async () => ({
                     'A (cam)' : await ui.meters('source', 'A (cam)'),
                     'B (mix)' : await ui.meters('source', 'B (mix)'),
                     'Out 2' : await ui.meters('sender', 'Out 2'),
                 });
                 assert.deepEqual(await all(), expected);

                 // Two messages within one frame: the louder peak is drawn.
                 await ui.emit('levelsUpdated', levels({'B (mix)' : [ -12 ]}));
                 await ui.emit('levelsUpdated', levels({'B (mix)' : [ -50 ]}));
                 await ui.page.clock.runFor(20);
                 expected['B (mix)']['CH 1'] = shown(0.8);
                 assert.deepEqual(await all(), expected);

                 for (const message of malformed) {
                     await ui.emit('levelsUpdated', message);
                     await ui.page.clock.runFor(20);
                     assert.deepEqual(await all(), expected, JSON.stringify(message));
                 }
                 const redrawn = await ui.page.evaluate(() => [...document.querySelectorAll('.tree-view-leaf-item')]
                                                                  .filter((li) => !li.drawnBefore)
                                                                  .length);
                 assert.equal(redrawn, 0);
             });
         });

    test('readings survive a redraw of the tree; an item closed or filtered out drops them and takes no more',
         async () => {
             await withPage(async (ui) => {
                 await pausedClock(ui);
                 await ui.expand('source', 'B (mix)');
                 const loud = {'CH 1' : shown(0.5), 'CH 2' : shown(0.5), 'CH 3' : shown(0.5), 'CH 4' : shown(0.5)};
                 await feed(ui, 'B (mix)', [ -30, -30, -30, -30 ], 100);
                 await ui.emit('sourcesUpdated', SOURCES);
                 assert.deepEqual(await ui.meters('source', 'B (mix)'), loud);

                 await ui.collapse('source', 'B (mix)');
                 await feed(ui, 'B (mix)', [ -10, -10, -10, -10 ], 100);
                 await ui.expand('source', 'B (mix)');
                 await ui.page.clock.runFor(100);
                 assert.deepEqual(await ui.meters('source', 'B (mix)'), quiet(4));

                 await feed(ui, 'B (mix)', [ -30, -30, -30, -30 ], 100);
                 await ui.page.fill('#filterInputs', 'cam');
                 await ui.page.clock.runFor(500);
                 await feed(ui, 'B (mix)', [ -10, -10, -10, -10 ], 100);
                 await ui.page.fill('#filterInputs', '');
                 await ui.page.clock.runFor(600);
                 assert.deepEqual(await ui.meters('source', 'B (mix)'), quiet(4));
             });
         });

    // The bridge may go on sending the lower level or stop sending.
    for (const sending of [true, false]) {
        test(`the hold marker keeps the highest level, then falls back to the current one (${
                 sending ? 'messages go on' : 'messages stop'})`,
             async () => {
                 await withPage(async (ui) => {
                     await pausedClock(ui);
                     await ui.expand('source', 'A (cam)');
                     await feed(ui, 'A (cam)', [ -6, -30 ], 50);
                     await feed(ui, 'A (cam)', [ -30, -6 ], 50);
                     assert.deepEqual(await ui.meters('source', 'A (cam)'),
                                      {'CH 1' : shown(0.5, 0.9), 'CH 2' : shown(0.9)});
                     await feed(ui, 'A (cam)', [ -12, -12 ], 50);
                     assert.deepEqual(await ui.meters('source', 'A (cam)'),
                                      {'CH 1' : shown(0.8, 0.9), 'CH 2' : shown(0.8, 0.9)});
                     if (sending)
                         await feed(ui, 'A (cam)', [ -12, -12 ], 2000);
                     else
                         await ui.page.clock.runFor(2000);
                     assert.deepEqual(await ui.meters('source', 'A (cam)'), {'CH 1' : shown(0.8), 'CH 2' : shown(0.8)});
                 });
             });
    }

    const clipCases =
        [ {db : -0.2, clip : false}, {db : -0.1, clip : true}, {db : 0, clip : true}, {db : 1.5, clip : true} ];
    test('the clip mark lights from -0.1 dBFS up and goes out about two seconds later', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            await ui.expand('source', 'B (mix)');
            const clips = async () => Object.values(await ui.meters('source', 'B (mix)')).map((m) => m.clip);
            await feed(ui, 'B (mix)', clipCases.map((c) => c.db), 50);
            assert.deepEqual(await clips(), clipCases.map((c) => c.clip));
            await feed(ui, 'B (mix)', [ -40, -40, -40, -40 ], 500);
            assert.deepEqual(await clips(), clipCases.map((c) => c.clip));
            await feed(ui, 'B (mix)', [ -40, -40, -40, -40 ], 3000);
            assert.deepEqual(await clips(), [ false, false, false, false ]);
        });
    });

    test('works with a bridge that has no level meters', async () => {
        await withPage(
            async (ui) => {
                assert.deepEqual((await ui.rawCalls()).filter((c) => c.connect === 'levelsUpdated'), []);
                await ui.expand('source', 'A (cam)');
                await ui.select('sender', 'Out 2', 'CH 1');
                await ui.collapse('source', 'A (cam)');
                assert.deepEqual(await ui.meters('sender', 'Out 2'), quiet(2));
                assert.deepEqual(await ui.selection('sender'), [ 'Out 2/1' ]);
            },
            {meters : false},
        );
    });
});

describe('in-use marks', () => {
    const connections = [ audio('A (cam)', 0, 'Out 1', 2), video('B (mix)', 'Out 2') ];
    const marks = async (ui) => ({source : await ui.inUse('source'), sender : await ui.inUse('sender')});
    // Each step acts, then the marks of both trees are compared.
    const steps = [
        {
            title : 'as loaded',
            act : async () => {},
            source : [ 'A (cam)/CH 1', 'B (mix)/Video' ],
            sender : [ 'Out 1/CH 3', 'Out 2/Video' ]
        },
        {
            title : 'a Link from a used source channel',
            act : async (ui) => {
                await ui.select('source', 'A (cam)', 'CH 1');
                await ui.select('sender', 'Out 1', 'CH 4');
                await ui.page.click('#linkButton');
            },
            source : [ 'A (cam)/CH 1', 'B (mix)/Video' ],
            sender : [ 'Out 1/CH 3', 'Out 1/CH 4', 'Out 2/Video' ]
        },
        {
            title : 'the first row removed',
            act : (ui) => ui.page.locator('.connection-item-trash-button').first().click(),
            source : [ 'A (cam)/CH 1', 'B (mix)/Video' ],
            sender : [ 'Out 1/CH 4', 'Out 2/Video' ]
        },
        {
            title : 'the video row removed',
            act : (ui) => ui.page.locator('.connection-item-trash-button').first().click(),
            source : [ 'A (cam)/CH 1' ],
            sender : [ 'Out 1/CH 4' ]
        },
        {
            title : 'both trees redrawn',
            act : async (ui) => {
                await ui.emit('sourcesUpdated', SOURCES);
                await ui.emit('connectionsUpdated', [ audio('B (mix)', 3, 'Monitor', 1) ]);
            },
            source : [ 'A (cam)/CH 1', 'B (mix)/CH 4' ],
            sender : [ 'Monitor/CH 2', 'Out 1/CH 4' ]
        },
        {title : 'a new senders list', act : (ui) => ui.emit('sendersUpdated', SENDERS), source : [], sender : []},
    ];
    test('mark the channels that carry a connection, on both sides, whenever the connections change', async () => {
        await withPage(async (ui) => {
            for (const {title, act, source, sender} of steps) {
                await act(ui);
                assert.deepEqual(await marks(ui), {source, sender}, title);
            }
        }, {connections});
    });

    test('the mark is drawn on an opened channel and not on the others', async () => {
        await withPage(async (ui) => {
            await ui.expand('sender', 'Out 1');
            const dot = (caption) => ui.leaf('sender', 'Out 1', caption)
                                         .locator('.leaf-caption')
                                         .evaluate((c) => getComputedStyle(c, '::after').width);
            assert.equal(await dot('CH 3'), '6px');
            assert.equal(await dot('CH 2'), 'auto');
        }, {connections});
    });
});

describe('link refusals', () => {
    const none = 'Select at least one source channel and one sender channel';
    // src/snd: [item, caption] clicks on each side ("+" holds Ctrl).
    const cases = [
        {title : 'with nothing selected', src : [], snd : [], error : none},
        {title : 'with no sender channel selected', src : [ [ 'A (cam)', 'CH 1' ] ], snd : [], error : none},
        {
            title : 'with no source channel selected',
            src : [],
            snd : [ [ 'Out 1', 'CH 1' ], [ 'Out 2', '+Video' ] ],
            error : none
        },
        {
            title : 'an audio channel against Video',
            src : [ [ 'A (cam)', 'CH 1' ] ],
            snd : [ [ 'Out 2', 'Video' ] ],
            error : 'Video of "Out 2" can only be linked to a source\'s Video'
        },
        {
            title : 'Video against an audio channel',
            src : [ [ 'A (cam)', 'Video' ] ],
            snd : [ [ 'Out 1', 'CH 1' ] ],
            error : 'Video of "A (cam)" can only be linked to a sender\'s Video'
        },
        {
            title : 'a Video that already has a video source',
            existing : [ video('A (cam)', 'Out 2') ],
            src : [ [ 'B (mix)', 'Video' ] ],
            snd : [ [ 'Out 2', 'Video' ] ],
            error : 'Sender channel already in use'
        },
        {
            title : 'a Video further on that already has a video source',
            existing : [ video('A (cam)', 'Out 2') ],
            src : [ [ 'B (mix)', 'Video' ] ],
            snd : [ [ 'Out 1', 'CH 1' ], [ 'Out 2', '+Video' ] ],
            error : 'Video of "Out 2" is already in use'
        },
        {
            title : 'a sender channel in use',
            existing : [ audio('A (cam)', 0, 'Out 1', 0) ],
            src : [ [ 'B (mix)', 'CH 1' ], [ 'B (mix)', '+CH 2' ] ],
            snd : [ [ 'Out 1', 'CH 1' ] ],
            error : 'Sender channel already in use'
        },
    ];
    for (const {title, existing = [], src, snd, error} of cases) {
        test(`refuses ${title}: shows why, calls nothing and keeps the selection`, async () => {
            await withPage(async (ui) => {
                const pairsBefore = await ui.pairs();
                for (const [name, caption] of src)
                    await ui.select('source', name, caption);
                for (const [name, caption] of snd)
                    await ui.select('sender', name, caption);
                const selected = {source : await ui.selection('source'), sender : await ui.selection('sender')};
                const from = await ui.callCount();
                await ui.page.click('#linkButton');
                assert.equal(await ui.isShown('errorMsgPopup'), true);
                assert.equal(await ui.text('errorMsgPopupText'), error);
                assert.deepEqual(await ui.calls(from), []);
                assert.deepEqual(await ui.pairs(), pairsBefore);
                for (const side of ['source', 'sender']) {
                    assert.deepEqual(await ui.selection(side), selected[side]);
                    assert.equal((await ui.highlighted(side)).length, selected[side].length);
                }
            }, {connections : existing});
        });
    }
});

describe('empty sources list', () => {
    test('shows a placeholder that is no item, until the first source is listed and again once none is', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            // Class and first line of each entry.
            const children = () => ui.list('source').evaluate(
                (list) => [...list.children].map((li) => [li.className, li.firstChild.textContent]));
            const placeholder = [ [ 'tree-placeholder', 'Looking for NDI sources...' ] ];
            assert.deepEqual(await children(), placeholder);
            assert.equal(await ui.list('source').locator('.tree-placeholder').isVisible(), true);
            assert.equal(await ui.list('source').locator('.tree-placeholder').getAttribute('tabindex'), null);

            // Not an item: the filter leaves it alone and a click selects nothing.
            await ui.page.fill('#filterInputs', 'zzz');
            await ui.page.clock.runFor(500);
            assert.equal(await ui.list('source').locator('.tree-placeholder').isVisible(), true);
            const from = await ui.callCount();
            await ui.list('source').locator('.tree-placeholder').click();
            assert.deepEqual(await ui.selection('source'), []);
            assert.deepEqual(await ui.calls(from), []);
            await ui.page.fill('#filterInputs', '');
            await ui.page.clock.runFor(500);

            await ui.emit('sendersUpdated', SENDERS);
            await ui.emit('sourcesUpdated', {'Pending (x)' : -1}); // not measured: not listed
            assert.deepEqual(await children(), placeholder);
            await ui.emit('sourcesUpdated', {'A (cam)' : 2});
            assert.deepEqual(await children(), [ [ 'tree-view-item', 'A (cam)' ] ]);
            await ui.emit('sourcesUpdated', {});
            assert.deepEqual(await children(), placeholder);
            assert.equal(await ui.list('sender').locator('.tree-placeholder').count(), 0);
        }, {load : false});
    });
});

describe('offline rows', () => {
    const connections =
        [ audio('A (cam)', 0, 'Out 1', 2), video('B (mix)', 'Out 2'), audio('Pending (x)', 0, 'Out 1', 0) ];
    const shown = [
        [ 'A (cam) > CH 1', 'CH 3 < Out 1' ], [ 'B (mix) > Video', 'Video < Out 2' ],
        [ 'Pending (x) > CH 1', 'CH 1 < Out 1' ]
    ];
    const health = (entries) =>
        Object.fromEntries(entries.map(([ name, state ]) => [name, {state, sampleRate : null, channels : null}]));
    const steps = [
        {
            title : 'as loaded; an unmeasured source is not listed',
            act : async () => {},
            offline : [ false, false, true ]
        },
        {
            title : 'A leaves the list',
            act : (ui) => ui.emit('sourcesUpdated', {'B (mix)' : 4}),
            offline : [ true, false, true ]
        },
        {
            title : 'B is reported gone',
            act : (ui) => ui.emit('sourceHealthUpdated', health([ [ 'B (mix)', 'gone' ] ])),
            offline : [ true, true, true ]
        },
        {
            title : 'A is listed again',
            act : (ui) => ui.emit('sourcesUpdated', {'A (cam)' : 2, 'B (mix)' : 4}),
            offline : [ false, true, true ]
        },
        {
            title : 'B receives again; an unlisted source receiving stays offline',
            act : (ui) =>
                ui.emit('sourceHealthUpdated', health([ [ 'B (mix)', 'receiving' ], [ 'Pending (x)', 'receiving' ] ])),
            offline : [ false, false, true ]
        },
        {
            title : 'a source reported gone while unlisted is back once listed',
            act : async (ui) => {
                await ui.emit('sourceHealthUpdated', health([ [ 'Pending (x)', 'gone' ] ]));
                await ui.emit('sourcesUpdated', {'A (cam)' : 2, 'B (mix)' : 4, 'Pending (x)' : 1});
            },
            offline : [ false, false, false ]
        },
    ];
    test('a row whose source is unlisted or gone is greyed and marked offline, and comes back by itself', async () => {
        await withPage(async (ui) => {
            for (const {title, act, offline} of steps) {
                await act(ui);
                assert.deepEqual(await ui.offline(), offline, title);
                assert.deepEqual(await ui.pairs(), shown.map(([ s, d ], i) => [offline[i] ? `offline ${s}` : s, d]),
                                 title);
            }
            await ui.emit('sourcesUpdated', {});
            const colours = await ui.page.evaluate(
                () => [...document.querySelectorAll('.connection-name')].map((n) => getComputedStyle(n).color));
            assert.deepEqual(new Set(colours), new Set([ 'rgba(255, 255, 255, 0.42)' ]));
        }, {connections});
    });
});

describe('keyboard', () => {
    const openItems = (ui, side) => ui.list(side).locator('.caret-down').allTextContents();
    const focusItem = (ui, side, name) => ui.item(side, name).locator('.available-ndi-name').focus();

    // Each step presses keys, then where the focus is and which items are open.
    const moves = [
        [ [], 'item:A (cam)', [] ],
        [ [ 'ArrowDown' ], 'item:B (mix)', [] ],
        [ [ 'ArrowRight' ], 'item:B (mix)', [ 'B (mix)' ] ],
        [ [ 'ArrowRight' ], 'leaf:B (mix)/CH 1', [ 'B (mix)' ] ],
        [ [ 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown' ], 'leaf:B (mix)/Video', [ 'B (mix)' ] ],
        [ [ 'ArrowDown' ], 'item:Gfx (titles)', [ 'B (mix)' ] ],
        [ [ 'ArrowDown' ], 'item:Gfx (titles)', [ 'B (mix)' ] ],
        [ [ 'ArrowUp', 'ArrowUp' ], 'leaf:B (mix)/CH 4', [ 'B (mix)' ] ],
        [ [ 'ArrowLeft' ], 'item:B (mix)', [ 'B (mix)' ] ],
        [ [ 'ArrowLeft' ], 'item:B (mix)', [] ],
        [ [ 'ArrowDown' ], 'item:Gfx (titles)', [] ],
        [ [ 'ArrowUp', 'ArrowUp', 'ArrowUp' ], 'item:A (cam)', [] ],
        [ [ 'Space', 'ArrowDown' ], 'leaf:A (cam)/CH 1', [ 'A (cam)' ] ],
    ];
    test('arrows move through the shown names and channels of one tree, open and close items, and the focus stays ' +
             'through a redraw',
         async () => {
             await withPage(async (ui) => {
                 await ui.page.focus('#filterInputs');
                 await ui.press('Tab');
                 for (const [i, [ keys, focus, open ]] of moves.entries()) {
                     await ui.press(...keys);
                     assert.equal(await ui.focused(), focus, `step ${i}`);
                     assert.deepEqual(await openItems(ui, 'source'), open, `step ${i}`);
                 }
                 const ring = await ui.page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
                 assert.equal(ring, 'solid');
                 assert.deepEqual((await ui.meteredReports()).at(-1), {sources : [ 'A (cam)' ], senders : []});

                 await ui.emit('sourcesUpdated', SOURCES);
                 assert.equal(await ui.focused(), 'leaf:A (cam)/CH 1');
                 const stops = await ui.list('source').evaluate(
                     (list) => [...list.querySelectorAll('[tabindex="0"]')].map((n) => n.textContent));
                 assert.deepEqual(stops, [ 'CH 1' ]);
                 // Tab leaves the tree and comes back to the same channel.
                 await ui.press('Tab', 'Shift+Tab');
                 assert.equal(await ui.focused(), 'leaf:A (cam)/CH 1');
             });
         });

    test('Tab reaches the first item the filter shows', async () => {
        await withPage(async (ui) => {
            await pausedClock(ui);
            await ui.page.fill('#filterInputs', 'gfx');
            await ui.page.clock.runFor(500);
            await ui.page.focus('#filterInputs');
            await ui.press('Tab');
            assert.equal(await ui.focused(), 'item:Gfx (titles)');
        });
    });

    // Each step presses keys, then compares the selection of the sources.
    const selecting = [
        [ [ 'ArrowRight', 'ArrowRight', 'Space' ], [ 'A (cam)/1' ] ],
        [ [ 'ArrowDown', 'Space' ], [ 'A (cam)/2' ] ],
        [ [ 'ArrowUp', 'Control+Space' ], [ 'A (cam)/2', 'A (cam)/1' ] ],
        [ [ 'Control+Space' ], [ 'A (cam)/2' ] ],
        [ [ 'ArrowDown', 'Space' ], [] ],
        [ [ 'ArrowDown', 'ArrowDown', 'ArrowRight', 'ArrowRight', 'Space' ], [ 'B (mix)/1' ] ],
        [ [ 'ArrowDown', 'ArrowDown', 'Shift+Space' ], [ 'B (mix)/1', 'B (mix)/2', 'B (mix)/3' ] ],
        [ [ 'ArrowDown', 'Space' ], [ 'B (mix)/4' ] ],
        [ [ 'ArrowUp', 'ArrowUp', 'Shift+Space' ], [ 'B (mix)/4', 'B (mix)/3', 'B (mix)/2' ] ],
        // None of A's channels is selected: Shift+Space adds just the focused one.
        [
            [ 'ArrowUp', 'ArrowUp', 'ArrowUp', 'Shift+Space' ],
            [ 'B (mix)/4', 'B (mix)/3', 'B (mix)/2', 'A (cam)/Video' ]
        ],
    ];
    test(
        'Space selects as a click does, Ctrl+Space as a Ctrl-click, Shift+Space from the item\'s last selected channel',
        async () => {
            await withPage(async (ui) => {
                await focusItem(ui, 'source', 'A (cam)');
                for (const [i, [ keys, selected ]] of selecting.entries()) {
                    await ui.press(...keys);
                    assert.deepEqual(await ui.selection('source'), selected, `step ${i}`);
                    assert.equal((await ui.highlighted('source')).length, selected.length, `step ${i}`);
                }
                assert.deepEqual(await ui.calls(), [ [ 'uiReady' ] ]);
            });
        });

    test('Enter presses Link; behind the pop-up keys do nothing until Escape closes it', async () => {
        await withPage(async (ui) => {
            await focusItem(ui, 'source', 'A (cam)');
            await ui.press('ArrowRight', 'ArrowRight', 'Space');
            await focusItem(ui, 'sender', 'Out 1');
            await ui.press('ArrowRight', 'ArrowRight', 'ArrowDown', 'ArrowDown', 'Space');
            const from = await ui.callCount();
            await ui.press('Enter');
            assert.deepEqual(await ui.calls(from), [ [ 'connectionAdded', 'A (cam)', 0, 'Out 1', 2 ] ]);
            assert.deepEqual(await ui.pairs(), [ [ 'A (cam) > CH 1', 'CH 3 < Out 1' ] ]);
            assert.deepEqual(await ui.selection('sender'), []);

            await ui.press('Enter');
            assert.equal(await ui.text('errorMsgPopupText'),
                         'Select at least one source channel and one sender channel');
            await ui.press('ArrowDown', 'Space', 'Enter', 'ArrowLeft');
            assert.equal(await ui.focused(), 'leaf:Out 1/CH 3');
            assert.deepEqual(await ui.selection('sender'), []);
            assert.deepEqual(await openItems(ui, 'sender'), [ 'Out 1' ]);
            await ui.press('Escape');
            assert.equal(await ui.isShown('errorMsgPopup'), false);
            await ui.press('ArrowDown', 'Space');
            assert.deepEqual(await ui.selection('sender'), [ 'Out 1/4' ]);
            assert.deepEqual(await ui.calls(from), [ [ 'connectionAdded', 'A (cam)', 0, 'Out 1', 2 ] ]);
        });
    });

    const connections = [ audio('A (cam)', 0, 'Out 1', 2), video('B (mix)', 'Out 2'), audio('B (mix)', 1, 'Out 1', 0) ];
    // Each step presses keys, then compares the focus and the bridge calls.
    const rowSteps = [
        [ [], 'row:A (cam) > CH 1', [] ],
        [ [ 'ArrowDown' ], 'row:B (mix) > Video', [] ],
        [ [ 'ArrowRight' ], 'row:Video < Out 2', [] ],
        [ [ 'Delete' ], 'row:CH 1 < Out 1', [ [ 'videoConnectionRemoved', 'B (mix)', 'Out 2' ] ] ],
        [ [ 'ArrowLeft' ], 'row:B (mix) > CH 2', [] ],
        [ [ 'Delete' ], 'row:A (cam) > CH 1', [ [ 'connectionRemoved', 'B (mix)', 1, 'Out 1', 0 ] ] ],
        [ [ 'ArrowDown', 'Delete' ], 'body', [ [ 'connectionRemoved', 'A (cam)', 0, 'Out 1', 2 ] ] ],
    ];
    test('connection rows take the focus; arrows move between them and Delete removes the focused pair', async () => {
        await withPage(async (ui) => {
            await ui.page.focus('#filterDest');
            await ui.press('Tab');
            for (const [i, [ keys, focus, calls ]] of rowSteps.entries()) {
                const from = await ui.callCount();
                await ui.press(...keys);
                assert.equal(await ui.focused(), focus, `step ${i}`);
                assert.deepEqual(await ui.calls(from), calls, `step ${i}`);
            }
            assert.deepEqual(await ui.pairs(), []);
        }, {connections});
    });
});

describe('status line', () => {
    const status = {
        clock : 'software clock 48 kHz',
        runtime : 'Quorvane NDI runtime 1.0.0, built-in, advanced',
        lateBlocks : 3
    };
    const malformed = [
        'not JSON', 'null', '[]', '"software clock"', {clock : 'c', runtime : 'r'}, {...status, lateBlocks : '3'},
        {...status, lateBlocks : -2}, {...status, lateBlocks : 1.5}, {...status, clock : 5},
        {...status, runtime : null}, '{"clock": "c", "runtime": "r", "lateBlocks": 1e999}'
    ];
    test(
        'shows the runtime until the first status message, then clock, runtime and late blocks; malformed ones ' +
            'change nothing',
        async () => {
            await withPage(async (ui) => {
                assert.equal(await ui.text('statusLine'),
                             'NDI runtime: NDI SDK 6.1.1, /opt/<ndi>/libndi.so.6, standard');
                await ui.emit('statusUpdated', status);
                const shown =
                    'software clock 48 kHz \u00B7 NDI runtime: Quorvane NDI runtime 1.0.0, built-in, advanced \u00B7 late blocks: 3';
                assert.equal(await ui.text('statusLine'), shown);
                for (const message of malformed) {
                    await ui.emit('statusUpdated', message);
                    assert.equal(await ui.text('statusLine'), shown, JSON.stringify(message));
                }
                await ui.emit('statusUpdated', {...status, clock : 'sound card clock', lateBlocks : -1});
                assert.equal(
                    await ui.text('statusLine'),
                    'sound card clock \u00B7 NDI runtime: Quorvane NDI runtime 1.0.0, built-in, advanced \u00B7 ' +
                        'late blocks: not counted');
                const box = await ui.page.locator('#statusLine').boundingBox();
                assert.equal(box.y + box.height, 680); // the bottom of the window
            });
        });

    test('keeps long texts to one bounded line and shows markup as text', async () => {
        await withPage(async (ui) => {
            await ui.emit('statusUpdated', {clock : '<b>clock</b>', runtime : 'R'.repeat(100000), lateBlocks : 0});
            const line = await ui.text('statusLine');
            assert.ok(line.startsWith('<b>clock</b> \u00B7 NDI runtime: RRR'), line.slice(0, 40));
            assert.ok(line.length < 500, String(line.length));
            assert.equal(await ui.page.locator('#statusLine b').count(), 0);
            const box = await ui.page.locator('#statusLine').boundingBox();
            assert.deepEqual([ box.width, box.height ], [ 1200, 24 ]);
        });
    });
});

describe('source health', () => {
    const cases = [
        {
            health : {state : 'receiving', sampleRate : 48000, channels : 2},
            shown : [ 'receiving', '48 kHz \u00B7 2 ch' ]
        },
        {health : {state : 'waiting', sampleRate : null, channels : 2}, shown : [ 'no audio yet', '2 ch' ]},
        {
            health : {state : 'resampling', sampleRate : 44100, channels : 8},
            shown : [ 'resampling', '44.1 kHz \u00B7 8 ch' ]
        },
        {health : {state : 'gone', sampleRate : null, channels : null}, shown : [ 'gone', '' ]},
        {health : {state : 'receiving', sampleRate : 96000}, shown : [ 'receiving', '96 kHz' ]},
        {
            health : {state : 'receiving', sampleRate : 22050, channels : 0},
            shown : [ 'receiving', '22.05 kHz \u00B7 0 ch' ]
        },
    ];
    test('a listed source shows its state and, when known, its rate and channel count', async () => {
        await withPage(async (ui) => {
            for (const {health, shown} of cases) {
                await ui.emit('sourceHealthUpdated', {'B (mix)' : health});
                assert.deepEqual(await ui.health('B (mix)'), shown, JSON.stringify(health));
                assert.equal(await ui.health('A (cam)'), null);
            }
            await ui.emit('sourcesUpdated', SOURCES); // a redrawn tree keeps the badge
            assert.deepEqual(await ui.health('B (mix)'), cases.at(-1).shown);
            assert.deepEqual(await itemNames(ui, 'source'), [ 'A (cam)', 'B (mix)', 'Gfx (titles)' ]);
        });
    });

    const badEntries = [
        null, [], 'receiving', {}, {state : 'lost'}, {state : 'Receiving'}, {state : 'toString'},
        {state : 'receiving', sampleRate : '48000'}, {state : 'receiving', sampleRate : -48000},
        {state : 'receiving', sampleRate : 48000.5}, {state : 'receiving', sampleRate : 1e9},
        {state : 'receiving', channels : -1}, {state : 'receiving', channels : 2.5},
        {state : 'receiving', channels : '2'}
    ];
    const badMessages = [ 'not JSON', 'null', '[]', '"gone"', '{"A (cam)": ' ];
    test('a malformed entry shows nothing, a malformed message changes nothing, unlisted names are ignored',
         async () => {
             await withPage(async (ui) => {
                 const good = {state : 'receiving', sampleRate : 48000, channels : 2};
                 for (const entry of badEntries) {
                     const text = JSON.stringify({'A (cam)' : good, 'B (mix)' : entry, Nobody : good});
                     await ui.emit('sourceHealthUpdated', text.replace('"Nobody"', '"__proto__"'));
                     assert.deepEqual(await ui.health('A (cam)'), [ 'receiving', '48 kHz \u00B7 2 ch' ], text);
                     assert.equal(await ui.health('B (mix)'), null, text);
                 }
                 for (const message of badMessages) {
                     await ui.emit('sourceHealthUpdated', message);
                     assert.deepEqual(await ui.health('A (cam)'), [ 'receiving', '48 kHz \u00B7 2 ch' ], message);
                 }
                 await ui.emit('sourceHealthUpdated', {'B (mix)' : good});
                 assert.equal(await ui.health('A (cam)'), null);
                 assert.equal(await ui.list('source').locator('.source-health:visible').count(), 1);
             });
         });
});

describe('save and load feedback', () => {
    test('a finished save names its file in the pop-up Save opened and in the status line; Save As covers nothing',
         async () => {
             await withPage(async (ui) => {
                 await ui.emit('statusUpdated', {clock : 'software clock 48 kHz', runtime : 'built-in', lateBlocks : 0});
                 const status = 'software clock 48 kHz \u00B7 NDI runtime: built-in \u00B7 late blocks: 0';
                 const cases = [
                     {button : '#saveConfigButton', slot : 'saveFileButtonPressed', popup : true},
                     {button : '#saveConfigAsButton', slot : 'saveAsFileButtonPressed', popup : false},
                 ];
                 for (const {button, slot, popup} of cases) {
                     const from = await ui.callCount();
                     await ui.page.click(button);
                     assert.deepEqual(await ui.calls(from), [ [ slot ] ]);
                     assert.equal(await ui.isShown('savedMsgPopup'), popup, slot);
                     const text = `Saved to "/home/u/<${slot}>.zelkac"`;
                     await ui.emit('saved', text);
                     assert.equal(await ui.isShown('savedMsgPopup'), popup, slot);
                     if (popup) {
                         assert.equal(await ui.text('savedMsgPopupText'), text);
                         await ui.page.click('#savedMsgPopupCloseButton');
                     }
                     assert.equal(await ui.isShown('mainOverlay'), false);
                     assert.equal(await ui.text('statusLine'), `${text} \u00B7 ${status}`);
                 }
                 // The notice goes after a few seconds; the status stays.
                 await ui.page.waitForFunction(
                     (line) => document.getElementById('statusLine').textContent === line, status, {timeout : 15000});
             });
         });

    test('the loader covers the page from the start of a load until the next senders message', async () => {
        await withPage(async (ui) => {
            await ui.page.click('#loadConfigButton');
            await ui.emit('loadStarted', 'Loading "/home/u/<show>.zelkac"...');
            assert.equal(await ui.isShown('mainLoader'), true);
            assert.equal(await ui.text('mainLoaderText'), 'Loading "/home/u/<show>.zelkac"...');
            await ui.emit('sourcesUpdated', SOURCES);
            assert.equal(await ui.isShown('mainLoader'), true);

            // Keys wait for the loader too.
            await ui.item('source', 'A (cam)').locator('.available-ndi-name').focus();
            await ui.press('ArrowRight', 'Enter');
            assert.deepEqual(await ui.page.locator('.caret-down').count(), 0);
            assert.equal(await ui.isShown('errorMsgPopup'), false);

            await ui.emit('sendersUpdated', {Monitor : 2, Loaded : 2});
            await ui.emit('connectionsUpdated', [ audio('A (cam)', 0, 'Loaded', 1) ]);
            assert.equal(await ui.isShown('mainLoader'), false);
            assert.deepEqual(await ui.pairs(), [ [ 'A (cam) > CH 1', 'CH 2 < Loaded' ] ]);
        });
    });

    test('a load that fails hides the loader and shows the reason', async () => {
        await withPage(async (ui) => {
            await ui.emit('loadStarted', 'Loading "/home/u/big.zelkac"...');
            const reason = 'Cannot load "/home/u/big.zelkac": at /senderChannelMappings: 300 senders, more than 64';
            await ui.emit('loadFailed', reason);
            assert.equal(await ui.isShown('mainLoader'), false);
            assert.equal(await ui.isShown('errorMsgPopup'), true);
            assert.equal(await ui.text('errorMsgPopupText'), reason);
            await ui.emit('sendersUpdated', SENDERS);
            assert.equal(await ui.isShown('mainLoader'), false);
        });
    });
});

describe('older bridge', () => {
    const without = [ 'statusUpdated', 'sourceHealthUpdated', 'saved', 'loadStarted', 'ndiRuntime' ];
    test('without the status, health, saved and load signals the page works as before', async () => {
        await withPage(async (ui) => {
            const connected = (await ui.rawCalls()).filter((c) => c.connect).map((c) => c.connect);
            assert.deepEqual(connected.filter((name) => without.includes(name)), []);
            assert.equal(await ui.text('statusLine'), '');
            assert.equal(await ui.text('aboutNdiRuntime'), '');
            assert.equal(await ui.health('A (cam)'), null);

            await ui.select('source', 'A (cam)', 'CH 1');
            await ui.select('sender', 'Out 1', 'CH 1');
            await ui.page.click('#linkButton');
            assert.deepEqual(await ui.inUse('sender'), [ 'Out 1/CH 1' ]);
            await ui.emit('sourcesUpdated', {'B (mix)' : 4});
            assert.deepEqual(await ui.offline(), [ true ]);

            await ui.page.click('#saveConfigButton');
            assert.equal(await ui.isShown('savedMsgPopup'), true);
            assert.deepEqual(await ui.calls(1),
                             [ [ 'connectionAdded', 'A (cam)', 0, 'Out 1', 0 ], [ 'saveFileButtonPressed' ] ]);
        }, {without});
    });
});
