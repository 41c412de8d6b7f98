// Takes a picture of the routing page at the window's size (1200 x 680) with a
// few sources, senders and connections from a fake bridge, level meters
// moving, the sources' health, a connection whose source is offline and the
// status line, and writes it to docs/routing-page.png:
//   node screenshot-page.mjs [output.png]
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {launchBrowser, openPage} from './page-harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const output = process.argv[2] || path.resolve(here, '../../docs/routing-page.png');

const audio = (sourceName, sourceChannel, senderName, senderChannel) =>
    ({sourceName, sourceChannel, senderName, senderChannel});
const video = (sourceName, senderName) => ({sourceName, sourceChannel : 'Video', senderName, senderChannel : 'Video'});

const browser = await launchBrowser();
try {
    const ui = await openPage(browser);
    await ui.load({
        sources : {
            'CAM-NODE-1 (Camera 1)' : 2,
            'CAM-NODE-1 (Camera 2)' : 2,
            'GFX-01 (Titles)' : 0,
            'MIXER-A (Program)' : 8,
            'STUDIO-PC (Presenter Mics)' : 4,
            'ZOOM-BRIDGE (Guest)' : 2,
        },
        senders : {'Broadcast Mix' : 8, Monitor : 2, 'Stream EN' : 2, 'Translation FR' : 2},
        connections : [
            audio('MIXER-A (Program)', 0, 'Broadcast Mix', 0),
            audio('MIXER-A (Program)', 1, 'Broadcast Mix', 1),
            audio('STUDIO-PC (Presenter Mics)', 0, 'Broadcast Mix', 2),
            audio('STUDIO-PC (Presenter Mics)', 1, 'Broadcast Mix', 3),
            audio('ZOOM-BRIDGE (Guest)', 0, 'Broadcast Mix', 4),
            video('CAM-NODE-1 (Camera 1)', 'Broadcast Mix'),
            audio('MIXER-A (Program)', 0, 'Monitor', 0),
            audio('MIXER-A (Program)', 1, 'Monitor', 1),
            audio('MIXER-A (Program)', 0, 'Stream EN', 0),
            audio('MIXER-A (Program)', 1, 'Stream EN', 1),
            video('CAM-NODE-1 (Camera 2)', 'Stream EN'),
            audio('LAPTOP-7 (Backup Music)', 0, 'Translation FR', 0),
        ],
    });
    await ui.emit('statusUpdated', {clock : 'JACK: system, 48 kHz', runtime : 'NDI 6.1.1, advanced', lateBlocks : 0});
    await ui.emit('sourceHealthUpdated', {
        'CAM-NODE-1 (Camera 1)' : {state : 'receiving', sampleRate : 48000, channels : 2},
        'CAM-NODE-1 (Camera 2)' : {state : 'receiving', sampleRate : 48000, channels : 2},
        'GFX-01 (Titles)' : {state : 'receiving', sampleRate : null, channels : 0},
        'MIXER-A (Program)' : {state : 'receiving', sampleRate : 48000, channels : 8},
        'STUDIO-PC (Presenter Mics)' : {state : 'resampling', sampleRate : 44100, channels : 4},
        'ZOOM-BRIDGE (Guest)' : {state : 'waiting', sampleRate : null, channels : 2},
        'LAPTOP-7 (Backup Music)' : {state : 'gone', sampleRate : 48000, channels : 2},
    });
    await ui.emit('setAVDelaySignal', {senderDelay : 120, senderName : 'Broadcast Mix'});
    await ui.select('source', 'STUDIO-PC (Presenter Mics)', 'CH 3', '+CH 4');
    await ui.select('sender', 'Translation FR', 'CH 1', '+CH 2');
    await ui.expand('sender', 'Broadcast Mix');
    await ui.item('sender', 'Broadcast Mix').locator('.delay-toggle').click();
    await ui.expand('source', 'MIXER-A (Program)');
    await ui.emit('levelsUpdated', {
        sources : {
            'MIXER-A (Program)' : [ -9.5, -11.2, -24, -31, -120, -120, -48, -52 ],
            'STUDIO-PC (Presenter Mics)' : [ -14, -18.5, -6.2, -0.05 ],
        },
        senders : {'Broadcast Mix' : [ -9.5, -11.2, -14, -18.5, -27, -120, -120, -120 ]},
    });
    await ui.page.waitForTimeout(400); // let the delay panel finish opening
    await ui.page.evaluate(() => document.fonts.ready);
    await ui.page.mouse.move(0, 0);
    await ui.page.screenshot({path : output});
    console.log(`wrote ${output}`);
} finally {
    await browser.close();
}
