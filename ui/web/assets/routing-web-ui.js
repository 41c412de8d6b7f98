'use strict';
// The routing page: sources on the left, senders on the right, connections in
// the middle. Everything the page knows lives in `globalState`; the lists and
// rows are drawn from it. The engine is reached only through the bridge object
// `qmlWrapper` on Qt's web channel.
//
// Names come from the network and from files, so they are only ever inserted
// as text nodes and kept in JS objects: never parsed as HTML, never placed in
// inline handlers or in selectors.

const MONITOR = 'Monitor';
const VIDEO = 'Video';
const MAX_SENDER_CHANNELS = 64; // the engine's limit for one sender
const MAX_SENDERS = 64;         // the engine's limit, "Monitor" included
const DELAY_MIN_MS = -2000;
const DELAY_MAX_MS = 2000;
const FILTER_DELAY_MS = 500;
const SIDES = [ 'source', 'sender' ];
// Level meters: the scale runs from METER_FLOOR_DB to 0 dBFS.
const METER_FLOOR_DB = -60;
const METER_PIXELS = 64; // the bar's width (--meter-width)
const CLIP_DB = -0.1;
const HOLD_MS = 1000;
const CLIP_MS = 2000;
const MAX_METERED_CHANNELS = 64;
// What a source's health state is called on screen.
const HEALTH_WORDS = new Map([
    [ 'receiving', 'receiving' ], [ 'waiting', 'no audio yet' ], [ 'resampling', 'resampling' ], [ 'gone', 'gone' ]
]);
const MAX_SAMPLE_RATE = 1000000; // far above any audio rate; anything beyond is not one
const MAX_STATUS_TEXT = 200;     // per part of the status line
const NOTICE_MS = 5000;          // how long the status line shows a finished save

let qmlWrapper = null; // the bridge, once the web channel is open

const globalState = {
    ready : false,
    // Tree items: { name, channels, expanded, selectAllPresses } and for
    // senders also { delay, delayOpen }. `delay` is the true value, which may lie
    // past the slider's ends.
    sources : [],
    senders : [],
    // Connection pairs with channels as shown: a number from 1, or "Video".
    connections : [], // { id, sourceName, sourceChannel, senderName, senderChannel }
    // Selected channels per side, in the order they were picked.
    selection : {source : [], sender : []}, // { name, channel }
    // Filters as last applied (typing only takes effect when the timer fires).
    inputsQuery : '',
    connectionQuery : {text : '', side : 'source'},
    filterTimer : null,
    // Names of the items whose channels are on screen, as last told to the
    // bridge; only these are metered.
    metered : {source : new Set(), sender : new Set()},
    meteredText : JSON.stringify({sources : [], senders : []}),
    // Per item name, one entry per audio channel:
    // { level, hold, holdUntil, clipUntil, clipping } (dBFS and page times).
    levels : {source : new Map(), sender : new Map()},
    // Peaks received since the last drawn frame, merged by maximum.
    pendingLevels : {source : new Map(), sender : new Map()},
    levelsFrame : 0,
    levelsTimer : null,
    // Per source name, the last health the bridge reported:
    // { state, sampleRate, channels }, the last two null when not known.
    health : new Map(),
    // The element that takes Tab in each tree ({ name, channel }, channel null
    // for the item's name) and among the connection rows ({ id, column }).
    cursor : {source : null, sender : null},
    rowCursor : null,
    // The status line's parts as last reported, and a notice shown before
    // them for a while (a finished save).
    statusParts : [],
    notice : '',
    noticeTimer : null,
    // A load the bridge announced is still running.
    loading : false,
};

// Elements drawn for the current state, so handlers never look items up by
// name in the document.
const drawn = {
    // { item, li, caret, nested, leaves, health }, `health` being the source's
    // badge ({ root, state, format }) and absent for senders.
    items : {source : [], sender : []},
    leaves : {source : [], sender : []}, // { li, name, channel }
    // Item name -> the meters of its audio channels, CH 1 first:
    // { root, level, hold, shown }, `shown` being what was last written.
    meters : {source : new Map(), sender : new Map()},
    delayControls : new Map(), // sender name -> { slider, label }
    rows : [],                 // { connection, rows : [sourceRow, senderRow] }, in order
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- helpers --

// Builds an element; text goes in as a text node only.
function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className)
        node.className = className;
    if (text !== undefined)
        node.textContent = String(text);
    return node;
}

function button(className, caption, onClick) {
    const b = el('button', className, caption);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
}

function svgIcon(className, paths) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', className);
    for (const d of paths) {
        const path = document.createElementNS(ns, 'path');
        path.setAttribute('d', d);
        svg.appendChild(path);
    }
    return svg;
}

// RFC 4122 version 4, from the browser's cryptographic random source.
function uuidv4() {
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function show(node) { node.classList.remove('hidden'); }

function hide(node) { node.classList.add('hidden'); }

function log(text) {
    if (qmlWrapper)
        qmlWrapper.console(text);
}

// "CH 3" for 3, "Video" for the video channel.
function channelCaption(channel) { return channel === VIDEO ? VIDEO : `CH ${channel}`; }

// The channels an item offers, in display order: audio ascending, then video
// (the local monitoring output has none).
function channelsOf(item) {
    const list = [];
    for (let ch = 1; ch <= item.channels; ch++)
        list.push(ch);
    if (item.name !== MONITOR)
        list.push(VIDEO);
    return list;
}

function itemsOf(side) { return side === 'source' ? globalState.sources : globalState.senders; }

function isWholeCount(value) { return Number.isInteger(value) && value >= 0; }

// ------------------------------------------------------------------ trees --

function addUISourceSender(name, channels, isSender) {
    const side = isSender ? 'sender' : 'source';
    itemsOf(side).push(newItem(name, channels, isSender));
    renderTree(side);
}

function newItem(name, channels, isSender) {
    const item = {name, channels, expanded : false, selectAllPresses : 0};
    if (isSender)
        Object.assign(item, {delay : 0, delayOpen : false});
    return item;
}

function hasDelayControl(item) { return item.name !== MONITOR && item.channels >= 1; }

function treeList(side) { return $(side === 'source' ? 'availableSourcesList' : 'availableSendersList'); }

// A rebuilt tree gives the keyboard focus back to the same name or channel.
function renderTree(side) {
    const list = treeList(side);
    const hadFocus = list.contains(document.activeElement);
    drawn.items[side] = [];
    drawn.leaves[side] = [];
    drawn.meters[side] = new Map();
    if (side === 'sender')
        drawn.delayControls.clear();
    const nodes = itemsOf(side).map((item) => renderTreeItem(side, item));
    if (side === 'source' && nodes.length === 0)
        nodes.push(el('li', 'tree-placeholder', 'Looking for NDI sources...'));
    list.replaceChildren(...nodes);
    renderSelection(side);
    renderInUse(side);
    if (side === 'source')
        applyInputsFilter();
    else
        updateRoving(side);
    if (hadFocus)
        rovingTarget(side)?.el.focus();
    updateMeteredItems();
}

function renderTreeItem(side, item) {
    const li = el('li', 'tree-view-item');
    const caret = el('span', 'caret available-ndi-name', item.name);
    caret.title = item.name;
    caret.tabIndex = -1;
    const nested = el('ul', 'nested');
    const entry = {item, li, caret, nested, leaves : []};
    caret.addEventListener('click', () => toggleExpanded(side, entry));
    setExpandedClasses(entry);

    nested.appendChild(actionItem(button('btn btn-primary btn-small', 'Select All', () => onSelectAll(side, item))));
    if (side === 'sender' && item.name !== MONITOR) {
        nested.appendChild(
            actionItem(button('btn btn-danger btn-small', 'Remove Sender', () => removeSender(item.name))));
        if (hasDelayControl(item))
            nested.appendChild(renderDelayControl(item));
    }
    for (const channel of channelsOf(item))
        nested.appendChild(renderLeaf(side, entry, channel));

    li.appendChild(caret);
    if (side === 'source') {
        entry.health = {root : el('div'), state : el('span', 'health-state'), format : el('span', 'health-format')};
        entry.health.root.append(entry.health.state, entry.health.format);
        paintHealth(entry);
        li.appendChild(entry.health.root);
    }
    li.appendChild(nested);
    drawn.items[side].push(entry);
    return li;
}

function actionItem(control) {
    const li = el('li', 'tree-view-action');
    li.appendChild(control);
    return li;
}

function renderLeaf(side, entry, channel) {
    const name = entry.item.name;
    const li = el('li', 'tree-view-leaf-item');
    li.tabIndex = -1;
    li.appendChild(el('span', 'leaf-caption', channelCaption(channel)));
    if (channel !== VIDEO)
        li.appendChild(renderMeter(side, name, channel));
    li.addEventListener('click', (event) => onChannelClick(side, name, channel, event.ctrlKey));
    const leaf = {li, name, channel};
    drawn.leaves[side].push(leaf);
    entry.leaves.push(leaf);
    return li;
}

function toggleExpanded(side, entry) {
    entry.item.expanded = !entry.item.expanded;
    setExpandedClasses(entry);
    updateRoving(side);
    updateMeteredItems();
}

function setExpandedClasses(entry) {
    entry.caret.classList.toggle('caret-down', entry.item.expanded);
    entry.nested.classList.toggle('active', entry.item.expanded);
}

// Marks the channels that carry a connection: a sender channel takes one
// source at most, so a marked one is taken.
function renderInUse(side) {
    const used = new Map(); // item name -> channels in use
    for (const c of globalState.connections) {
        const [name, channel] =
            side === 'source' ? [ c.sourceName, c.sourceChannel ] : [ c.senderName, c.senderChannel ];
        if (!used.has(name))
            used.set(name, new Set());
        used.get(name).add(channel);
    }
    for (const leaf of drawn.leaves[side])
        leaf.li.classList.toggle('in-use', used.get(leaf.name)?.has(leaf.channel) ?? false);
}

// --------------------------------------------------------------- keyboard --

// The names and channels of one tree that are on screen, top to bottom.
function navTargets(side) {
    const targets = [];
    for (const entry of drawn.items[side]) {
        if (entry.li.classList.contains('hidden'))
            continue;
        targets.push({el : entry.caret, entry, channel : null});
        if (entry.item.expanded) {
            for (const leaf of entry.leaves)
                targets.push({el : leaf.li, entry, channel : leaf.channel});
        }
    }
    return targets;
}

// The element that takes Tab: the one last focused, else its item's name
// once the item is closed or, when that is gone too, the first name.
function rovingTarget(side) {
    const targets = navTargets(side);
    const cursor = globalState.cursor[side];
    const named = (channel) =>
        cursor && targets.find((t) => t.entry.item.name === cursor.name && t.channel === channel);
    return named(cursor?.channel) || named(null) || targets[0];
}

function updateRoving(side) {
    for (const entry of drawn.items[side]) {
        entry.caret.tabIndex = -1;
        for (const leaf of entry.leaves)
            leaf.li.tabIndex = -1;
    }
    const target = rovingTarget(side);
    if (target)
        target.el.tabIndex = 0;
}

function onTreeFocus(side, event) {
    const target = navTargets(side).find((t) => t.el === event.target);
    if (!target)
        return;
    globalState.cursor[side] = {name : target.entry.item.name, channel : target.channel};
    updateRoving(side);
}

// Keys act only on the page itself, not behind a pop-up or the loader.
function keysAllowed() {
    return globalState.ready && $('mainOverlay').classList.contains('hidden') &&
           $('mainLoader').classList.contains('hidden');
}

function onTreeKey(side, event) {
    if (!keysAllowed() || event.altKey || event.metaKey)
        return;
    const targets = navTargets(side);
    const at = targets.findIndex((t) => t.el === event.target);
    if (at < 0)
        return;
    const {entry, channel} = targets[at];
    const focus = (target) => target?.el.focus();
    switch (event.key) {
    case 'ArrowDown':
        focus(targets[at + 1]);
        break;
    case 'ArrowUp':
        focus(targets[at - 1]);
        break;
    case 'ArrowRight':
        if (channel === null && !entry.item.expanded)
            toggleExpanded(side, entry);
        else if (channel === null && targets[at + 1]?.entry === entry)
            focus(targets[at + 1]);
        break;
    case 'ArrowLeft':
        if (channel !== null)
            focus(targets.find((t) => t.entry === entry && t.channel === null));
        else if (entry.item.expanded)
            toggleExpanded(side, entry);
        break;
    case ' ':
        if (channel === null)
            toggleExpanded(side, entry);
        else if (event.shiftKey)
            extendSelection(side, entry.item, channel);
        else
            onChannelClick(side, entry.item.name, channel, event.ctrlKey);
        break;
    case 'Enter':
        link();
        break;
    default:
        return;
    }
    event.preventDefault();
}

// The focusable connection rows of one column (0: sources, 1: senders) that
// pass the filter, in order.
function visibleRows(column) {
    return drawn.rows.map(({connection, rows}) => ({row : rows[column], connection, column}))
        .filter((r) => !r.row.classList.contains('hidden'));
}

function rowTarget() {
    const cursor = globalState.rowCursor;
    const rows = visibleRows(cursor ? cursor.column : 0);
    return (cursor && rows.find((r) => r.connection.id === cursor.id)) || rows[0] || visibleRows(1)[0];
}

function updateRowRoving() {
    for (const {rows} of drawn.rows) {
        for (const row of rows)
            row.tabIndex = -1;
    }
    const target = rowTarget();
    if (target)
        target.row.tabIndex = 0;
}

function rowOf(node) {
    for (const {connection, rows} of drawn.rows) {
        const column = rows.indexOf(node);
        if (column >= 0)
            return {row : node, connection, column};
    }
    return null;
}

function onRowFocus(event) {
    const target = rowOf(event.target);
    if (!target)
        return;
    globalState.rowCursor = {id : target.connection.id, column : target.column};
    updateRowRoving();
}

// Up and Down move within a column, Left and Right to the other row of the
// pair; Delete removes the pair and leaves the focus on the row that takes
// its place.
function onRowKey(event) {
    if (!keysAllowed() || event.altKey || event.ctrlKey || event.metaKey)
        return;
    const target = rowOf(event.target);
    if (!target)
        return;
    const rows = visibleRows(target.column);
    const at = rows.findIndex((r) => r.row === target.row);
    switch (event.key) {
    case 'ArrowDown':
        rows[at + 1]?.row.focus();
        break;
    case 'ArrowUp':
        rows[at - 1]?.row.focus();
        break;
    case 'ArrowLeft':
    case 'ArrowRight':
        visibleRows(event.key === 'ArrowLeft' ? 0 : 1)[at]?.row.focus();
        break;
    case 'Delete': {
        removeConnections([ target.connection ]);
        const left = visibleRows(target.column);
        left[Math.min(at, left.length - 1)]?.row.focus();
        break;
    }
    default:
        return;
    }
    event.preventDefault();
}

// ------------------------------------------------------------- selection --

function isSelected(side, name, channel) {
    return globalState.selection[side].some((e) => e.name === name && e.channel === channel);
}

function clearSelection(side) { globalState.selection[side] = []; }

function onChannelClick(side, name, channel, ctrl) {
    if (!isSelected(side, name, channel)) {
        if (!ctrl)
            clearSelection(side);
        globalState.selection[side].push({name, channel});
    } else if (ctrl) {
        globalState.selection[side] =
            globalState.selection[side].filter((e) => !(e.name === name && e.channel === channel));
    } else {
        clearSelection(side);
    }
    renderSelection(side);
}

// Adds the channels from the item's channel selected last up to the given
// one, in that direction, so that Link pairs them in the order they run;
// with none of the item's channels selected it adds just the given one.
function extendSelection(side, item, channel) {
    const channels = channelsOf(item);
    const anchor = globalState.selection[side].findLast((e) => e.name === item.name);
    const to = channels.indexOf(channel);
    const from = anchor ? channels.indexOf(anchor.channel) : to;
    const step = from <= to ? 1 : -1;
    for (let i = from; i !== to + step; i += step) {
        if (!isSelected(side, item.name, channels[i]))
            globalState.selection[side].push({name : item.name, channel : channels[i]});
    }
    renderSelection(side);
}

// Odd presses select every channel of the item, even presses clear the side;
// the count stays with the item whatever else happens.
function onSelectAll(side, item) {
    item.selectAllPresses += 1;
    clearSelection(side);
    if (item.selectAllPresses % 2 === 1) {
        for (const channel of channelsOf(item))
            globalState.selection[side].push({name : item.name, channel});
    }
    renderSelection(side);
}

function renderSelection(side) {
    for (const leaf of drawn.leaves[side]) {
        leaf.li.classList.toggle('selected', isSelected(side, leaf.name, leaf.channel));
    }
}

// After a tree is rebuilt, keep only selected channels that are still listed,
// so that Link never acts on a selection the user cannot see.
function pruneSelection(side) {
    const items = itemsOf(side);
    globalState.selection[side] = globalState.selection[side].filter(
        (e) => items.some((item) => item.name === e.name && channelsOf(item).includes(e.channel)),
    );
}

// ------------------------------------------------------------ connections --

function addUIConnection(sourceName, sourceChannel, senderName, senderChannel) {
    globalState.connections.push({id : uuidv4(), sourceName, sourceChannel, senderName, senderChannel});
}

function isSenderChannelConnected(senderName, senderChannel) {
    return globalState.connections.some((c) => c.senderName === senderName && c.senderChannel === senderChannel);
}

// Redraws every row; a focused row keeps the focus if its connection stays.
function renderConnections() {
    const focused = rowOf(document.activeElement);
    drawn.rows = globalState.connections.map((c) => ({connection : c, rows : [ sourceRow(c), senderRow(c) ]}));
    $('connectedSources').replaceChildren(...drawn.rows.map((r) => r.rows[0]));
    $('connectedSenders').replaceChildren(...drawn.rows.map((r) => r.rows[1]));
    renderOffline();
    applyConnectionFilter();
    renderInUse('source');
    renderInUse('sender');
    if (focused)
        drawn.rows.find((r) => r.connection.id === focused.connection.id)?.rows[focused.column].focus();
}

// Listed and not reported gone.
function isSourceOnline(name) {
    return globalState.sources.some((s) => s.name === name) && globalState.health.get(name)?.state !== 'gone';
}

// Rows of a source that is away stay, greyed and marked, until it is back.
function renderOffline() {
    for (const {connection, rows} of drawn.rows) {
        const offline = !isSourceOnline(connection.sourceName);
        for (const row of rows)
            row.classList.toggle('offline', offline);
        const mark = rows[0].querySelector('.connection-offline');
        if (offline && !mark)
            rows[0].prepend(rowPart(connection, 'connection-offline', 'offline'));
        else if (!offline && mark)
            mark.remove();
    }
}

// Every child of both rows carries the connection id as its id prefix.
function rowPart(connection, className, text) {
    const part = el('span', className, text);
    part.id = connection.id + uuidv4();
    return part;
}

function sourceRow(c) {
    const row = el('div', 'connection-item');
    row.tabIndex = -1;
    const name = rowPart(c, 'connection-name', c.sourceName);
    name.title = c.sourceName;
    row.append(
        name,
        rowPart(c, 'name-channel-separator', '>'),
        rowPart(c, 'connection-channel', channelCaption(c.sourceChannel)),
    );
    return row;
}

function senderRow(c) {
    const row = el('div', 'connection-item');
    row.tabIndex = -1;
    const name = rowPart(c, 'connection-name', c.senderName);
    name.title = c.senderName;
    const trash = button('connection-item-trash-button', undefined, () => removeConnections([ c ]));
    trash.id = c.id + uuidv4();
    trash.title = 'Remove';
    trash.appendChild(
        svgIcon('trash-icon',
                [ 'M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12', 'M9 7V4h6v3' ]),
    );
    row.append(rowPart(c, 'connection-channel', channelCaption(c.senderChannel)),
               rowPart(c, 'name-channel-separator', '<'), name, trash);
    return row;
}

// Takes the given pairs out of the page, then tells the bridge about each one
// in the order given.
function removeConnections(pairs) {
    globalState.connections = globalState.connections.filter((c) => !pairs.includes(c));
    renderConnections();
    for (const c of pairs) {
        if (c.sourceChannel === VIDEO) {
            qmlWrapper.videoConnectionRemoved(c.sourceName, c.senderName);
        } else {
            qmlWrapper.connectionRemoved(c.sourceName, c.sourceChannel - 1, c.senderName, c.senderChannel - 1);
        }
    }
}

function clearAllConnections() { removeConnections(globalState.connections.slice()); }

function clearSenderConnections(senderName) {
    removeConnections(globalState.connections.filter((c) => c.senderName === senderName));
}

// Drops the rows without telling the bridge (a senders message replaces them).
function clearAllUiConnections() {
    globalState.connections = [];
    renderConnections();
}

// ------------------------------------------------------------------- link --

// Pairs the two selections entry by entry; the longer side's surplus is
// ignored, and an audio channel is never paired with a video channel. Every
// reason a pair was not linked is shown, once. A Link that links nothing
// keeps the selection, so that it can be put right.
function link() {
    const sources = globalState.selection.source;
    const senders = globalState.selection.sender;
    if (sources.length === 0 || senders.length === 0) {
        showErrorPopupWithMsg('Select at least one source channel and one sender channel');
        return;
    }
    const before = globalState.connections.length;
    const reasons = [];
    const count = Math.min(sources.length, senders.length);
    for (let i = 0; i < count; i++) {
        const reason = linkEntry(sources, senders, i);
        if (reason && !reasons.includes(reason))
            reasons.push(reason);
    }
    if (reasons.length > 0)
        showErrorPopupWithMsg(reasons.join('\n'));
    if (globalState.connections.length === before)
        return;
    clearSelection('source');
    clearSelection('sender');
    renderConnections();
    renderSelection('source');
    renderSelection('sender');
}

// Links the i-th pair; returns why it was not linked, or '' when it was.
function linkEntry(sources, senders, i) {
    const source = sources[i];
    const sender = senders[i];
    if (isSenderChannelConnected(sender.name, sender.channel))
        return 'Sender channel already in use';
    if (source.channel === VIDEO) {
        const videoSender = senders.slice(i).find((e) => e.channel === VIDEO);
        if (!videoSender)
            return `Video of "${source.name}" can only be linked to a sender's Video`;
        if (isSenderChannelConnected(videoSender.name, VIDEO))
            return `Video of "${videoSender.name}" is already in use`;
        linkVideo(source.name, videoSender.name);
    } else if (sender.channel === VIDEO) {
        const videoSource = sources.slice(i).find((e) => e.channel === VIDEO);
        if (!videoSource)
            return `Video of "${sender.name}" can only be linked to a source's Video`;
        linkVideo(videoSource.name, sender.name);
    } else {
        addUIConnection(source.name, source.channel, sender.name, sender.channel);
        qmlWrapper.connectionAdded(source.name, source.channel - 1, sender.name, sender.channel - 1);
    }
    return '';
}

function linkVideo(sourceName, senderName) {
    addUIConnection(sourceName, VIDEO, senderName, VIDEO);
    qmlWrapper.videoConnectionAdded(sourceName, senderName);
}

// ---------------------------------------------------------------- senders --

function checkIfSenderExists(name) { return globalState.senders.some((s) => s.name === name); }

function removeUISender(name) {
    globalState.senders = globalState.senders.filter((s) => s.name !== name);
    pruneSelection('sender');
    renderTree('sender');
}

function removeSender(name) {
    clearSenderConnections(name);
    removeUISender(name);
    qmlWrapper.senderRemoved(name);
}

function openAddSenderPopup() {
    show($('mainOverlay'));
    show($('addSenderPopup'));
    $('senderNameTextInput').focus();
}

// Returns the error text for the pop-up's inputs, or '' when they are fine.
function addSenderError(name, channelsText) {
    if (name === '')
        return 'Error: Sender name is required';
    // A number input reports text that is no number as empty.
    if (channelsText.trim() === '')
        return 'Error: Sender channels is required';
    const channels = Number(channelsText);
    if (!Number.isInteger(channels) || channels < 0 || channels > MAX_SENDER_CHANNELS) {
        return `Error: Audio channels must be a whole number from 0 to ${MAX_SENDER_CHANNELS}`;
    }
    if (checkIfSenderExists(name))
        return 'Error: Sender name already in use';
    return '';
}

function submitAddSender() {
    const name = $('senderNameTextInput').value;
    const channelsText = $('senderChannelsTextInput').value;
    const message = $('addSenderErrorMsg');
    const error = addSenderError(name, channelsText);
    if (error) {
        message.textContent = error;
        show(message);
        return;
    }
    hide(message);
    hideAllPopups();
    if (globalState.senders.length >= MAX_SENDERS) {
        // Worded as the bridge words its own refusals.
        showErrorPopupWithMsg(
            `Cannot add sender "${name}": there are already ${MAX_SENDERS} senders, the most there can be`);
        return;
    }
    const channels = Number(channelsText);
    addUISourceSender(name, channels, true);
    qmlWrapper.senderAdded(name, channels);
}

// The bridge did not add a sender the page has shown: it goes again, with its
// rows, and the bridge's reason is shown.
function onSenderRefused(name, message) {
    globalState.connections = globalState.connections.filter((c) => c.senderName !== name);
    renderConnections();
    removeUISender(name);
    showErrorPopupWithMsg(message);
}

// ------------------------------------------------------------------ delay --

function delayCaption(ms) { return `Delay: ${ms} ms`; }

function renderDelayControl(sender) {
    const li = el('li', 'delay-control');
    const toggle = button('delay-toggle', undefined, () => {
        sender.delayOpen = !sender.delayOpen;
        setDelayOpenClasses(sender, toggle, container);
    });
    toggle.append(el('span', 'delay-caret', '\u25B6'), el('span', 'delay-caption', 'Audio Delay'));

    const container = el('div', 'delay-container');
    const slider = el('input', 'slider');
    Object.assign(slider, {type : 'range', min : DELAY_MIN_MS, max : DELAY_MAX_MS, step : 1});
    const label = el('div', 'delay-label');
    label.id = 'delay_' + sender.name;
    slider.addEventListener('input', () => setDelayFromPage(sender, Number(slider.value)));
    const reset = button('btn btn-small btn-reset', '0 ms', () => setDelayFromPage(sender, 0));
    container.append(slider, label, el('div', 'delay-note', 'Use arrows for finer control'), reset);
    li.append(toggle, container);

    drawn.delayControls.set(sender.name, {slider, label});
    setDelayOpenClasses(sender, toggle, container);
    renderDelay(sender);
    return li;
}

function setDelayOpenClasses(sender, toggle, container) {
    toggle.classList.toggle('open', sender.delayOpen);
    container.classList.toggle('open', sender.delayOpen);
}

// The slider stops at its ends; the label always shows the true value.
function renderDelay(sender) {
    const controls = drawn.delayControls.get(sender.name);
    if (!controls)
        return;
    controls.slider.value = String(Math.min(DELAY_MAX_MS, Math.max(DELAY_MIN_MS, sender.delay)));
    controls.label.textContent = delayCaption(sender.delay);
}

function setDelayFromPage(sender, ms) {
    sender.delay = ms;
    renderDelay(sender);
    qmlWrapper.setAVDelay(sender.name, ms);
}

// ----------------------------------------------------------- level meters --

// A channel with no reading since its item was opened.
const QUIET = Object.freeze({level : -Infinity, hold : -Infinity, holdUntil : 0, clipUntil : 0, clipping : false});

function renderMeter(side, name, channel) {
    const meter =
        {root : el('span', 'meter'), level : el('span', 'meter-level'), hold : el('span', 'meter-hold'), shown : {}};
    const bar = el('span', 'meter-bar');
    bar.append(meter.level, meter.hold);
    meter.root.append(bar, el('span', 'meter-clip'));
    if (!drawn.meters[side].has(name))
        drawn.meters[side].set(name, []);
    drawn.meters[side].get(name)[channel - 1] = meter;
    paintMeter(meter, globalState.levels[side].get(name)?.[channel - 1] ?? QUIET);
    return meter.root;
}

// Where a level in dBFS lies along the meter, in percent.
// Whole pixels of the 64-pixel bar: a change no one could see draws no frame,
// and each frame the window presents costs the machine.
function meterPercent(db) {
    const fraction = Math.min(1, Math.max(0, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
    return (Math.round(fraction * METER_PIXELS) / METER_PIXELS) * 100;
}

// Writes only what differs from what the meter shows already.
function paintMeter(meter, reading) {
    const level = meterPercent(reading.level);
    const hold = meterPercent(reading.hold);
    if (meter.shown.level !== level)
        meter.level.style.width = `${level}%`;
    if (meter.shown.hold !== hold) {
        meter.hold.style.left = `${hold}%`;
        meter.hold.classList.toggle('hidden', hold === 0);
    }
    if (meter.shown.clipping !== reading.clipping)
        meter.root.classList.toggle('clipping', reading.clipping);
    meter.shown = {level, hold, clipping : reading.clipping};
}

function paintItemMeters(side, name) {
    const readings = globalState.levels[side].get(name) ?? [];
    drawn.meters[side].get(name)?.forEach((meter, i) => paintMeter(meter, readings[i] ?? QUIET));
}

// Tells the bridge which items to meter: those whose channels are on screen.
// Readings of items that leave the set are dropped, so that an item opened
// again does not show old levels.
function updateMeteredItems() {
    const names = (side) => itemsOf(side)
                                .filter((item) => item.expanded && (side === 'sender' || passesInputsFilter(item)))
                                .map((item) => item.name)
                                .sort(compareNames);
    const metered = {sources : names('source'), senders : names('sender')};
    const text = JSON.stringify(metered);
    if (text === globalState.meteredText)
        return;
    globalState.meteredText = text;
    globalState.metered = {source : new Set(metered.sources), sender : new Set(metered.senders)};
    for (const side of SIDES) {
        globalState.pendingLevels[side].forEach((_, name, pending) => {
            if (!globalState.metered[side].has(name))
                pending.delete(name);
        });
        globalState.levels[side].forEach((_, name, levels) => {
            if (!globalState.metered[side].has(name)) {
                levels.delete(name);
                paintItemMeters(side, name);
            }
        });
    }
    // Older bridges meter nothing.
    if (qmlWrapper && typeof qmlWrapper.meteredItemsChanged === 'function')
        qmlWrapper.meteredItemsChanged(text);
}

function takePeak(reading, db, now) {
    reading.level = db;
    if (db >= reading.hold || now >= reading.holdUntil) {
        reading.hold = db;
        reading.holdUntil = now + HOLD_MS;
    }
    if (db >= CLIP_DB)
        reading.clipUntil = now + CLIP_MS;
}

// Lets the hold marker fall back and the clip mark go out once their time is
// up; returns when the reading next changes by itself (Infinity: never).
function settle(reading, now) {
    if (reading.hold > reading.level && now >= reading.holdUntil)
        reading.hold = reading.level;
    reading.clipping = now < reading.clipUntil;
    return Math.min(reading.hold > reading.level ? reading.holdUntil : Infinity,
                    reading.clipping ? reading.clipUntil : Infinity);
}

function requestLevelsFrame() {
    if (!globalState.levelsFrame)
        globalState.levelsFrame = requestAnimationFrame(drawLevels);
}

// Takes in the peaks received since the last frame and brings the meters up
// to date. The bridge may stop sending, so a timer asks for the frame in
// which a hold marker or clip mark is next due to change.
function drawLevels() {
    globalState.levelsFrame = 0;
    const now = performance.now();
    let due = Infinity;
    for (const side of SIDES) {
        const levels = globalState.levels[side];
        for (const [name, peaks] of globalState.pendingLevels[side]) {
            if (!levels.has(name))
                levels.set(name, []);
            const readings = levels.get(name);
            peaks.forEach((db, i) => takePeak(readings[i] ??= {...QUIET}, db, now));
        }
        globalState.pendingLevels[side].clear();
        for (const [name, readings] of levels) {
            for (const reading of readings)
                due = Math.min(due, settle(reading, now));
            paintItemMeters(side, name);
        }
    }
    clearTimeout(globalState.levelsTimer);
    globalState.levelsTimer = due === Infinity ? null : setTimeout(requestLevelsFrame, due - now);
}

// ---------------------------------------------------------------- filters --

// The three boxes share one timer: typing in any box cancels a pending run,
// whichever box it belonged to.
function scheduleFilter(run) {
    clearTimeout(globalState.filterTimer);
    globalState.filterTimer = setTimeout(run, FILTER_DELAY_MS);
}

function runInputsFilter() {
    globalState.inputsQuery = $('filterInputs').value;
    applyInputsFilter();
    updateMeteredItems();
}

function filterSourcesDest() {
    const sourcesText = $('filterSources').value;
    globalState.connectionQuery =
        sourcesText !== '' ? {text : sourcesText, side : 'source'} : {text : $('filterDest').value, side : 'sender'};
    applyConnectionFilter();
}

// What an item shows: its name, and once opened its buttons and channels too.
function itemText(side, item) {
    const parts = [ item.name ];
    if (item.expanded) {
        parts.push('Select All');
        if (side === 'sender' && item.name !== MONITOR) {
            parts.push('Remove Sender');
            if (hasDelayControl(item))
                parts.push('Audio Delay');
        }
        parts.push(...channelsOf(item).map(channelCaption));
    }
    return parts.join('\n');
}

function passesInputsFilter(item) {
    const query = globalState.inputsQuery.toLowerCase();
    return query === '' || itemText('source', item).toLowerCase().includes(query);
}

function applyInputsFilter() {
    for (const {item, li} of drawn.items.source)
        li.classList.toggle('hidden', !passesInputsFilter(item));
    updateRoving('source');
}

function rowText(c, side) {
    return side === 'source' ? `${c.sourceName}>${channelCaption(c.sourceChannel)}`
                             : `${channelCaption(c.senderChannel)}<${c.senderName}`;
}

function applyConnectionFilter() {
    const query = globalState.connectionQuery.text.toLowerCase();
    const side = globalState.connectionQuery.side;
    for (const {connection, rows} of drawn.rows) {
        const visible = query === '' || rowText(connection, side).toLowerCase().includes(query);
        for (const row of rows)
            row.classList.toggle('hidden', !visible);
    }
    updateRowRoving();
}

// ---------------------------------------------------------------- pop-ups --

function showErrorPopupWithMsg(message) {
    $('errorMsgPopupText').textContent = message;
    show($('mainOverlay'));
    show($('errorMsgPopup'));
}

function hideAllPopups() {
    hide($('addSenderPopup'));
    hide($('mainOverlay'));
    hide($('aboutPopup'));
    hide($('errorMsgPopup'));
    hide($('savedMsgPopup'));
}

function openPopup(id) {
    show($('mainOverlay'));
    show($(id));
}

function saveConfig() {
    $('savedMsgPopupText').textContent = '';
    openPopup('savedMsgPopup');
    qmlWrapper.saveFileButtonPressed();
}

// A finished save names its file where the eye already is, without covering
// the page: in the pop-up that Save opened, and for a while in the status
// line (Save As opens no pop-up).
function onSaved(message) {
    const text = String(message);
    $('savedMsgPopupText').textContent = text;
    globalState.notice = text;
    paintStatus();
    clearTimeout(globalState.noticeTimer);
    globalState.noticeTimer = setTimeout(() => {
        globalState.notice = '';
        paintStatus();
    }, NOTICE_MS);
}

// A failed save replaces an optimistic "Configuration Saved" with the reason.
function onSaveFailed(message) {
    hide($('savedMsgPopup'));
    showErrorPopupWithMsg(String(message));
}

// The loader covers the page from the start of a load until the senders it
// brings arrive, or until the load fails.
function onLoadStarted(message) {
    globalState.loading = true;
    $('mainLoaderText').textContent = String(message);
    show($('mainLoader'));
}

function endLoading() {
    if (!globalState.loading)
        return;
    globalState.loading = false;
    hide($('mainLoader'));
    $('mainLoaderText').textContent = '';
}

function onLoadFailed(message) {
    endLoading();
    showErrorPopupWithMsg(String(message));
}

// --------------------------------------------------------------- messages --

function parseMessage(kind, text) {
    try {
        return JSON.parse(text);
    } catch (e) {
        log(`routing page: ignored a ${kind} message that is not JSON`);
        return null;
    }
}

// Keeps what the user did to an item (opened it, pressed Select All) when the
// same name comes back in a new list.
function carryOver(previous, name, fresh) {
    const old = previous.find((item) => item.name === name);
    if (old)
        Object.assign(fresh, {expanded : old.expanded, selectAllPresses : old.selectAllPresses});
    if (old && 'delayOpen' in old)
        fresh.delayOpen = old.delayOpen;
    return fresh;
}

function compareNames(a, b) { return a < b ? -1 : a > b ? 1 : 0; }

// Names in the order the bridge writes them (sorted); sorting here also keeps
// names that look like numbers from jumping ahead.
function sortedEntries(object) { return Object.keys(object).sort(compareNames).map((name) => [name, object[name]]); }

function isPlainObject(value) { return value !== null && typeof value === 'object' && !Array.isArray(value); }

function onSourcesMessage(text) {
    const message = parseMessage('sources', text);
    if (!isPlainObject(message))
        return;
    const previous = globalState.sources;
    // A count of -1 means the source is not measured yet: it is not listed.
    globalState.sources = sortedEntries(message)
                              .filter(([, count ]) => isWholeCount(count))
                              .map(([ name, count ]) => carryOver(previous, name, newItem(name, count, false)));
    // A source listed again is back, whatever the last health report said.
    for (const source of globalState.sources) {
        if (!previous.some((item) => item.name === source.name) &&
            globalState.health.get(source.name)?.state === 'gone')
            globalState.health.delete(source.name);
    }
    pruneSelection('source');
    renderTree('source');
    renderOffline();
}

// The core's view replaces the page's: every sender and every row is redrawn,
// and delay controls start again from 0.
function onSendersMessage(text) {
    endLoading();
    const message = parseMessage('senders', text);
    if (!isPlainObject(message))
        return;
    const previous = globalState.senders;
    globalState.senders = sortedEntries(message)
                              .filter(([, count ]) => isWholeCount(count))
                              .map(([ name, count ]) => carryOver(previous, name, newItem(name, count, true)));
    pruneSelection('sender');
    renderTree('sender');
    clearAllUiConnections();
}

// Channels arrive counted from 0; the page shows them counted from 1.
function shownChannel(value) {
    if (value === VIDEO)
        return VIDEO;
    return isWholeCount(value) ? value + 1 : null;
}

function onConnectionsMessage(text) {
    const message = parseMessage('connections', text);
    if (!Array.isArray(message))
        return;
    for (const c of message) {
        if (!c || typeof c.sourceName !== 'string' || typeof c.senderName !== 'string')
            continue;
        const sourceChannel = shownChannel(c.sourceChannel);
        const senderChannel = shownChannel(c.senderChannel);
        if (sourceChannel === null || senderChannel === null)
            continue;
        addUIConnection(c.sourceName, sourceChannel, c.senderName, senderChannel);
    }
    renderConnections();
}

function onDelayMessage(text) {
    const message = parseMessage('delay', text);
    if (!message || typeof message.senderName !== 'string' || !Number.isFinite(message.senderDelay))
        return;
    for (const sender of globalState.senders) {
        if (sender.name === message.senderName && hasDelayControl(sender)) {
            sender.delay = message.senderDelay;
            renderDelay(sender);
        }
    }
}

// One peak in dBFS per channel, from CH 1.
function isPeakList(value) {
    return Array.isArray(value) && value.length <= MAX_METERED_CHANNELS && value.every(Number.isFinite);
}

// Several messages may arrive within one frame: each channel keeps the
// highest of their peaks. Items that are not metered, and any entry that is
// malformed, are ignored.
function onLevelsMessage(text) {
    const message = parseMessage('levels', text);
    if (!isPlainObject(message))
        return;
    let taken = false;
    for (const [side, key] of [[ 'source', 'sources' ], [ 'sender', 'senders' ]]) {
        const items = message[key];
        if (!isPlainObject(items))
            continue;
        const pending = globalState.pendingLevels[side];
        for (const [name, peaks] of Object.entries(items)) {
            if (!globalState.metered[side].has(name) || !isPeakList(peaks))
                continue;
            const merged = pending.get(name) ?? [];
            peaks.forEach((db, i) => { merged[i] = Math.max(merged[i] ?? -Infinity, db); });
            pending.set(name, merged);
            taken = true;
        }
    }
    if (taken)
        requestLevelsFrame();
}

// One source's health, or null when the entry is malformed.
function healthOf(value) {
    if (!isPlainObject(value) || !HEALTH_WORDS.has(value.state))
        return null;
    const rate = value.sampleRate ?? null;
    const channels = value.channels ?? null;
    if (rate !== null && !(Number.isInteger(rate) && rate > 0 && rate <= MAX_SAMPLE_RATE))
        return null;
    if (channels !== null && !isWholeCount(channels))
        return null;
    return {state : value.state, sampleRate : rate, channels};
}

// Each message describes every source the bridge knows; one missing from it
// has no health to show.
function onSourceHealthMessage(text) {
    const message = parseMessage('source health', text);
    if (!isPlainObject(message))
        return;
    globalState.health = new Map();
    for (const [name, value] of Object.entries(message)) {
        const health = healthOf(value);
        if (health)
            globalState.health.set(name, health);
    }
    drawn.items.source.forEach(paintHealth);
    renderOffline();
}

// "48 kHz · 2 ch", either part left out while it is not known.
function formatText(health) {
    const parts = [];
    if (health.sampleRate !== null)
        parts.push(`${health.sampleRate / 1000} kHz`);
    if (health.channels !== null)
        parts.push(`${health.channels} ch`);
    return parts.join(' \u00B7 ');
}

function paintHealth(entry) {
    const health = globalState.health.get(entry.item.name);
    const badge = entry.health;
    // The state is one of HEALTH_WORDS' keys, so it is safe in a class name.
    badge.root.className = health ? `source-health health-${health.state}` : 'source-health hidden';
    badge.state.textContent = health ? HEALTH_WORDS.get(health.state) : '';
    badge.format.textContent = health ? formatText(health) : '';
}

function bounded(text) { return text.length > MAX_STATUS_TEXT ? text.slice(0, MAX_STATUS_TEXT - 1) + '\u2026' : text; }

function renderStatus(parts) {
    globalState.statusParts = parts;
    paintStatus();
}

function paintStatus() {
    const line =
        [ globalState.notice, ...globalState.statusParts ].filter((part) => part !== '').map(bounded).join(' \u00B7 ');
    $('statusLine').textContent = line;
    $('statusLine').title = line;
}

function runtimeText(runtime) { return runtime === '' ? '' : 'NDI runtime: ' + runtime; }

function onStatusMessage(text) {
    const message = parseMessage('status', text);
    if (!isPlainObject(message) || typeof message.clock !== 'string' || typeof message.runtime !== 'string' ||
        !Number.isInteger(message.lateBlocks) || message.lateBlocks < -1)
        return;
    const late = message.lateBlocks === -1 ? 'not counted' : String(message.lateBlocks);
    renderStatus([ message.clock, runtimeText(message.runtime), `late blocks: ${late}` ]);
}

// ---------------------------------------------------------------- start-up --

function attachHandlers() {
    $('aboutButton').addEventListener('click', () => openPopup('aboutPopup'));
    $('loadConfigButton').addEventListener('click', () => qmlWrapper.loadFileButtonPressed());
    $('saveConfigButton').addEventListener('click', saveConfig);
    $('saveConfigAsButton').addEventListener('click', () => qmlWrapper.saveAsFileButtonPressed());
    $('addSenderButton').addEventListener('click', openAddSenderPopup);
    $('linkButton').addEventListener('click', link);
    $('removeAllButton').addEventListener('click', clearAllConnections);
    $('addSenderPopupButton').addEventListener('click', submitAddSender);
    $('savedMsgPopupCloseButton').addEventListener('click', hideAllPopups);
    $('errorMsgPopupCloseButton').addEventListener('click', hideAllPopups);

    for (const side of SIDES) {
        treeList(side).addEventListener('keydown', (event) => onTreeKey(side, event));
        treeList(side).addEventListener('focusin', (event) => onTreeFocus(side, event));
    }
    for (const id of ['connectedSources', 'connectedSenders']) {
        $(id).addEventListener('keydown', onRowKey);
        $(id).addEventListener('focusin', onRowFocus);
    }

    for (const id of ['senderNameTextInput', 'senderChannelsTextInput']) {
        $(id).addEventListener('keydown', (event) => {
            if (event.key === 'Enter')
                submitAddSender();
        });
    }
    document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape' && globalState.ready)
            hideAllPopups();
    });

    // Key releases as specified; "input" also catches pasting and the clear
    // button of the search box.
    const filters = {filterInputs : runInputsFilter, filterSources : filterSourcesDest, filterDest : filterSourcesDest};
    for (const [id, run] of Object.entries(filters)) {
        $(id).addEventListener('keyup', () => scheduleFilter(run));
        $(id).addEventListener('input', () => scheduleFilter(run));
    }
}

function showBridgeTexts() {
    $('productVersion').textContent = 'v' + qmlWrapper.productVersion;
    $('productTitle2').textContent = qmlWrapper.getTitle;
    $('productTitle').textContent = qmlWrapper.getTitle;
    $('aboutNdiVersion').textContent = 'NDI Lib v' + qmlWrapper.ndiLibVersion;
    // Older bridges do not name their runtime.
    const runtime = typeof qmlWrapper.ndiRuntime === 'string' ? runtimeText(qmlWrapper.ndiRuntime) : '';
    $('aboutNdiRuntime').textContent = runtime;
    renderStatus([ runtime ]);
}

// Returns whether the bridge has the signal.
function connectIfPresent(signal, handler) {
    if (!signal || typeof signal.connect !== 'function')
        return false;
    signal.connect(handler);
    return true;
}

function onChannelOpen(channel) {
    qmlWrapper = channel.objects.qmlWrapper;
    showBridgeTexts();
    qmlWrapper.sendersUpdated.connect(onSendersMessage);
    qmlWrapper.setAVDelaySignal.connect(onDelayMessage);
    qmlWrapper.sourcesUpdated.connect(onSourcesMessage);
    qmlWrapper.connectionsUpdated.connect(onConnectionsMessage);
    qmlWrapper.senderRefused.connect(onSenderRefused);
    // Older bridges lack some signals; the page works without them.
    connectIfPresent(qmlWrapper.saveFailed, onSaveFailed);
    connectIfPresent(qmlWrapper.loadFailed, onLoadFailed);
    connectIfPresent(qmlWrapper.levelsUpdated, onLevelsMessage);
    connectIfPresent(qmlWrapper.statusUpdated, onStatusMessage);
    connectIfPresent(qmlWrapper.sourceHealthUpdated, onSourceHealthMessage);
    connectIfPresent(qmlWrapper.loadStarted, onLoadStarted);
    connectIfPresent(qmlWrapper.saved, onSaved);
    $('mainOverlay').addEventListener('click', hideAllPopups);
    globalState.ready = true;
    hide($('mainOverlay'));
    hide($('mainLoader'));
    qmlWrapper.uiReady();
    updateMeteredItems();
}

attachHandlers();
renderTree('source');
new QWebChannel(qt.webChannelTransport, onChannelOpen);
