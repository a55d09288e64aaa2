// The player's page: library browsing, now playing, transport, equaliser, scanning, playlists,
// output and options, purchases and downloads, all through the program's REST service.
(function () {
'use strict';

const { Api, ServiceError } = window.HarbellApi;
const { el, clear, formatTime, artworkUrl, findTracks, asArray, formatRate } = window.HarbellUi;

const api = new Api();
const PAGE_SIZE = 100;

// Node ids of the local library's lists.
const LISTS = {
  tracks: { id: 40, title: 'Tracks', kind: 'track' },
  artists: { id: 41, title: 'Artists', kind: 'artist' },
  albums: { id: 42, title: 'Albums', kind: 'album' },
  playlists: { id: 44, title: 'Playlists', kind: 'playlist' },
};

const PLAY = { stopped: 0, stopping: 1, playing: 2, paused: 3, previous: 5, next: 6 };
// Playback modes of the service: 0 shuffle, 1 repeat all, 2 in order, 3 repeat one.
const MODE = { shuffle: 0, repeatAll: 1, normal: 2, repeatOne: 3 };
// Track orders of the service's playing list: 4 by disc (set) and track number; a key outside
// its orders keeps the list's own order, which is what a playlist means.
const ORDER = { discAndTrack: 4, asListed: 0 };

const state = {
  view: null,
  heartbeat: null,
  connected: false,
  playState: 0,
  totalTracks: 0,
  currentTrackUuid: '',
  trackLength: 0,
  mode: MODE.normal,
  seeking: false,
  volumeDragging: false,
  playlists: [],
  outputs: null, // {list, current} as the output route last listed them
  nowPlaying: { uuid: null, info: null, art: null },
  purchasesUnconfigured: false, // the sign-in said no purchases service is set up
};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Icons drawn by the page itself (no icon font needs to be installed).
const svg = (path) => `<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">${path}</svg>`;
const ICONS = {
  play: svg('<path fill="currentColor" d="M8 5v14l11-7z"/>'),
  pause: svg('<path fill="currentColor" d="M6 5h4v14H6zM14 5h4v14h-4z"/>'),
  prev: svg('<path fill="currentColor" d="M6 6h2v12H6zM9.5 12 18 6v12z"/>'),
  next: svg('<path fill="currentColor" d="M16 6h2v12h-2zM6 6l8.5 6L6 18z"/>'),
  shuffle: svg('<path fill="none" stroke="currentColor" stroke-width="2" d="M3 7h4l10 10h4M3 17h4l3-3M14 10l3-3h4M18 4l3 3-3 3M18 14l3 3-3 3"/>'),
  repeat: svg('<path fill="none" stroke="currentColor" stroke-width="2" d="M4 11V9a3 3 0 0 1 3-3h12l-3-3M20 13v2a3 3 0 0 1-3 3H5l3 3"/>'),
  repeatOne: svg('<path fill="none" stroke="currentColor" stroke-width="2" d="M4 11V9a3 3 0 0 1 3-3h12l-3-3M20 13v2a3 3 0 0 1-3 3H5l3 3"/><text x="12" y="15" font-size="8" text-anchor="middle" fill="currentColor">1</text>'),
  volume: svg('<path fill="currentColor" d="M4 9h4l5-4v14l-5-4H4z"/><path fill="none" stroke="currentColor" stroke-width="2" d="M16 8a5 5 0 0 1 0 8M18.5 5.5a8.5 8.5 0 0 1 0 13"/>'),
  trash: svg('<path fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round" d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"/>'),
  muted: svg('<path fill="currentColor" d="M4 9h4l5-4v14l-5-4H4z"/><path fill="none" stroke="currentColor" stroke-width="2" d="M16 9l6 6M22 9l-6 6"/>'),
};

// ---------------------------------------------------------------------------------------------
// Messages. They stand in a strip of their own above the player bar, so they never cover a
// control; the newest three are kept.

function toast(text, kind, ms) {
  const box = el('div', { className: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
  const strip = $('toasts');
  strip.appendChild(box);
  // The newest three messages are kept, beside the pairing notice.
  const messages = [...strip.children].filter((c) => c.id !== 'pairing-notice');
  while (messages.length > 3) messages.shift().remove();
  setTimeout(() => box.remove(), ms);
}

// What a failed request means to the user, in words: what happened and what to do. The service's
// failure texts name its internal handlers ("handleCreatePlaylist FAILED"); those names are never
// shown. Where the service adds why after a colon, that is said; texts written for people (the
// purchases service's) are kept.
const FAILURE_WORDS = {
  createPlaylist: 'The playlist could not be created.',
  'library/setPlaylistInfo': 'The playlist could not be renamed.',
  deletePlaylist: 'The playlist could not be deleted: it may have gone already. The list shows what is left.',
  addItemToPlaylist: 'It could not be added to the playlist: the playlist or the track may have gone. Open the playlist again.',
  removeItemFromPlaylist: 'The track could not be taken out of the playlist: it may have gone already.',
  moveItemInPlaylist: 'The track could not be moved: the playlist changed meanwhile. Open it again.',
  deleteItem: 'It could not be removed from the library: it may have gone already. The list shows what is left.',
  setPlaybackItem: 'That could not be played: its file may have been moved or deleted. Rescan the music folder and try again.',
  setPlayState: 'The player did not take the command: choose an album, a playlist or a track to play.',
  'playback/mode': 'Repeat or shuffle could not be changed.',
  'playback/move': 'The position could not be changed: nothing is playing.',
  playback: 'The volume could not be changed.',
  setEQ: 'The equaliser could not be changed.',
  setOptions: 'The options were not saved: open "Output & options" again and save once more.',
  getOptions: 'The options could not be read.',
  'settings/output': 'That output could not be chosen.',
  deviceWindow: 'The device settings window could not be opened.',
  addToLibrary: 'Music could not be added.',
  scan: 'The rescan could not be started.',
  scanCancel: 'The scan could not be stopped.',
  addDownload: 'The download could not be queued: sign in again and retry.',
  startDownload: 'The download could not be started.',
  pauseDownload: 'The download could not be paused.',
  resumeDownload: 'The download could not be resumed.',
  cancelDownload: 'The download could not be cancelled.',
  logout: 'Signing out did not work.',
  getLibrary: 'The library could not be read.',
  'library/album': 'The album could not be opened: it may have gone from the library.',
  'library/artist': 'The artist could not be opened: it may have gone from the library.',
  getEQPresetList: 'The equaliser presets could not be read.',
  getEQ: 'The equaliser could not be read.',
  search: 'The search did not work.',
};

function explain(error) {
  if (!(error instanceof ServiceError)) return error && error.message ? error.message : String(error);
  if (error.status === 0) return 'harbell does not answer. Is it still running? The page finds it again by itself when it is back.';
  const text = error.text || '';
  const why = /FAILED:\s*(.+)$/.exec(text);
  const route = String(error.route || '').replace(/^\//, '');
  const words = FAILURE_WORDS[route] || 'That did not work.';
  if (why) {
    const said = why[1].trim();
    return `${words.replace(/[.:].*$/, '')}: ${said.charAt(0).toLowerCase()}${said.slice(1)}${/[.!?]$/.test(said) ? '' : '.'}`;
  }
  // A text with no internal name in it is the service speaking to people.
  if (text && !/FAILED|Invalid|ID not found|^[A-Za-z]+$/.test(text)) return `${words} (${text})`;
  return words;
}

function showError(error) {
  toast(explain(error), 'error', 8000);
}

// "1 album", "2 albums".
function count(n, one, many) {
  const k = Number(n) || 0;
  return `${k} ${k === 1 ? one : (many || `${one}s`)}`;
}

function showInfo(text) {
  toast(text, 'info', 4000);
}

async function call(route, params, timeoutMs) {
  try {
    return await api.get(route, params, timeoutMs);
  } catch (e) {
    showError(e);
    throw e;
  }
}

// Calls that only report: the error is shown and the page goes on.
function act(route, params) {
  return call(route, params).catch(() => undefined);
}

// ---------------------------------------------------------------------------------------------
// Views

// Each drawing of a view has its number. A view drawn from an answer draws only while it is still
// the latest drawing: had the user moved on, or had the same view been asked for again meanwhile (a
// playlist made while the list was loading), its late answer would land in the other view or draw
// the list twice.
let drawing = 0;
const stillDrawn = (number) => number === drawing;

function setView(name, title, subtitle) {
  state.view = name;
  drawing += 1;
  for (const link of document.querySelectorAll('#nav [data-view]')) {
    link.classList.toggle('active', link.dataset.view === name);
  }
  $('view-title').textContent = title;
  $('view-subtitle').textContent = subtitle || '';
  clear($('view-tools'));
  clear($('pager'));
  const content = $('content');
  clear(content);
  content.scrollTop = 0;
  document.body.dataset.view = name;
  return content;
}

function artwork(item, cls) {
  const img = el('img', { className: cls || 'art', alt: '', loading: 'lazy' });
  img.src = artworkUrl(item);
  img.addEventListener('error', () => { img.src = 'img/cover.svg'; }, { once: true });
  return img;
}

function pager(total, index, onPage) {
  const box = $('pager');
  clear(box);
  if (total <= PAGE_SIZE) return;
  const pages = Math.ceil(total / PAGE_SIZE);
  const page = Math.floor(index / PAGE_SIZE);
  const prev = el('button', { className: 'btn', disabled: page === 0, title: 'Previous page' }, '‹');
  const next = el('button', { className: 'btn', disabled: page >= pages - 1, title: 'Next page' }, '›');
  prev.addEventListener('click', () => onPage((page - 1) * PAGE_SIZE));
  next.addEventListener('click', () => onPage((page + 1) * PAGE_SIZE));
  box.append(prev, el('span', { className: 'page-label' }, `Page ${page + 1} of ${pages}`), next);
}

function goTo(view) {
  if (LISTS[view]) showList(view);
  else if (view === 'search') showSearch();
  else if (view === 'add') showAddMusic();
  else if (view === 'output') showOutput();
  else if (view === 'purchases') showPurchases();
  else if (view === 'pairing') showPairing();
}

// The hint of an empty library leads to the view that fills it.
function emptyLibraryHint() {
  const link = el('a', { href: '#', id: 'empty-add-music', className: 'btn primary' }, 'Add music');
  link.addEventListener('click', (ev) => { ev.preventDefault(); showAddMusic(); });
  return el('div', { className: 'empty' }, el('p', {}, 'Nothing here yet: add a folder of music to fill the library.'), link);
}

// One page of a local-library list; only this page is fetched and drawn.
async function showList(name, index = 0) {
  const list = LISTS[name];
  const content = setView(name, list.title);
  const drawn = drawing;
  state.listIndex = index;
  const sort = name === 'albums' ? 2 : 1;
  let answer;
  try {
    answer = await api.get('getLibrary', { id: list.id, index, count: PAGE_SIZE, sortBy: sort, reverseSort: 0 });
  } catch (e) {
    showError(e);
    if (stillDrawn(drawn)) content.append(el('p', { className: 'empty' }, explain(e)));
    return;
  }
  if (!stillDrawn(drawn)) return;
  const items = asArray(answer && answer.tracks).filter((i) => i && i.id);
  const total = answer && Number.isFinite(answer.itemCount) ? answer.itemCount : items.length;
  $('view-subtitle').textContent = count(total, list.kind);
  pager(total, index, (i) => showList(name, i));
  if (name === 'playlists') {
    const field = el('input', { id: 'new-playlist-name', className: 'text', placeholder: 'New playlist name' });
    const create = el('button', { className: 'btn primary', id: 'new-playlist' }, 'Create playlist');
    const make = () => createPlaylist(field.value.trim() ? field.value.trim() : field.value);
    create.addEventListener('click', make);
    field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') make(); });
    $('view-tools').append(field, create);
  }
  if (items.length === 0) {
    content.append(name === 'playlists' ? el('p', { className: 'empty' }, 'No playlists yet.') : emptyLibraryHint());
    return;
  }
  if (name === 'tracks') {
    content.append(trackTable(items, { playFrom: (t) => playTrackInAlbum(t), index,
      extraActions: [removeTrackAction(() => showList('tracks', index))] }));
  } else {
    content.append(grid(items, list.kind));
  }
}

function grid(items, kind) {
  const box = el('div', { className: 'grid' });
  for (const item of items) {
    const card = el('div', { className: `card ${kind}`, tabIndex: 0 });
    card.dataset.id = item.id;
    const play = el('button', { className: 'card-play', title: 'Play' }, '▶');
    play.addEventListener('click', (ev) => {
      ev.stopPropagation();
      playItem(item.id, item.id, kind === 'playlist' ? ORDER.asListed : ORDER.discAndTrack);
    });
    const sub = kind === 'artist' ? count(item.albumcount, 'album')
      : kind === 'playlist' ? count(item.trackcount, 'track') : (item.artistname || '');
    card.append(el('div', { className: 'card-art' }, artwork(item), kind === 'artist' ? '' : play),
      el('div', { className: 'card-title', title: item.name }, item.name || 'Untitled'),
      el('div', { className: 'card-sub', title: sub }, sub));
    const open = () => (kind === 'artist' ? showArtist(item) : showAlbum(item, kind));
    card.addEventListener('click', open);
    card.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') open(); });
    box.append(card);
  }
  return box;
}

// A track whose file is not there (moved or deleted since it was filed): the program says so with
// "available" "0", and has nothing to play for it.
const UNAVAILABLE = 'Its file is not there: it was moved or deleted. Put it back, or rescan the music folders '
  + '(under "Add music") to find it where it is now.';

function isUnavailable(item) {
  return item && (item.available === '0' || item.available === 0 || item.available === false);
}

// The row says the file is gone, and its play button plays nothing (the album's other tracks play).
function showUnavailable(row, play) {
  row.classList.add('unavailable');
  row.title = UNAVAILABLE;
  row.querySelector('td.title').append(el('span', { className: 'missing' }, 'file missing'));
  play.disabled = true;
  play.title = UNAVAILABLE;
  row.addEventListener('dblclick', () => toast(UNAVAILABLE, 'error', 8000));
}

function trackTable(tracks, options = {}) {
  const table = el('table', { className: 'tracks' });
  const head = el('tr', {}, el('th', { className: 'num' }, '#'), el('th', {}, 'Title'), el('th', { className: 'artist' }, 'Artist'),
    el('th', { className: 'album' }, 'Album'), el('th', { className: 'time' }, 'Time'), el('th', { className: 'actions' }, ''));
  table.append(el('thead', {}, head));
  const body = el('tbody');
  // An album of several discs is listed disc by disc, each under its heading, numbered from 1.
  const discOf = (t) => (Number(t.discNumber) > 0 ? Number(t.discNumber) : 1);
  const byDisc = options.byDisc && new Set(tracks.map(discOf)).size > 1;
  let disc = null;
  let first = 0;
  tracks.forEach((track, i) => {
    if (byDisc && discOf(track) !== disc) {
      disc = discOf(track);
      first = i;
      body.append(el('tr', { className: 'disc' }, el('th', { colSpan: 6 }, `Disc ${disc}`)));
    }
    const row = el('tr', { className: 'track' });
    row.dataset.id = track.id;
    row.dataset.row = String(i);
    if (track.id === state.currentTrackUuid) row.classList.add('playing');
    const actions = el('td', { className: 'actions' });
    const add = el('button', { className: 'icon add-to-playlist', title: 'Add to playlist' }, '+');
    add.addEventListener('click', (ev) => { ev.stopPropagation(); choosePlaylist(track, add); });
    actions.append(add);
    for (const extra of options.extraActions || []) actions.append(extra(track, i));
    row.append(el('td', { className: 'num' }, String((options.index || 0) + i - first + 1)),
      el('td', { className: 'title' }, track.name || ''),
      el('td', { className: 'artist' }, track.artistname || ''), el('td', { className: 'album' }, track.albumname || ''),
      el('td', { className: 'time' }, formatTime(track.duration)), actions);
    const play = el('button', { className: 'icon row-play', title: 'Play' }, '▶');
    if (isUnavailable(track)) {
      showUnavailable(row, play);
    } else {
      row.addEventListener('dblclick', () => options.playFrom && options.playFrom(track, i));
      play.addEventListener('click', (ev) => { ev.stopPropagation(); options.playFrom && options.playFrom(track, i); });
    }
    row.firstChild.append(play);
    body.append(row);
  });
  table.append(body);
  return table;
}

async function showAlbum(item, kind) {
  const isPlaylist = kind === 'playlist';
  const content = setView(isPlaylist ? 'playlist' : 'album', item.name || 'Album', isPlaylist ? 'Playlist' : (item.artistname || ''));
  const drawn = drawing;
  let answer;
  try {
    // An album is read in disc and track order; a playlist in its own order.
    answer = await api.get('library/album', { id: item.id, index: 0, count: 100000, sortBy: isPlaylist ? ORDER.asListed : 1 });
  } catch (e) {
    showError(e);
    return;
  }
  if (!stillDrawn(drawn)) return;
  const tracks = findTracks(answer);
  const order = isPlaylist ? ORDER.asListed : ORDER.discAndTrack;
  const header = el('div', { className: 'detail-header' });
  const total = tracks.reduce((sum, t) => sum + (t.duration || 0), 0);
  const playAll = el('button', { className: 'btn primary', id: 'play-all' }, '▶ Play');
  playAll.addEventListener('click', () => playItem(tracks.length ? tracks[0].id : item.id, item.id, order));
  const tools = el('div', { className: 'detail-tools' }, playAll);
  if (isPlaylist) {
    const rename = el('button', { className: 'btn', id: 'rename-playlist' }, 'Rename…');
    rename.addEventListener('click', () => renamePlaylist(item));
    tools.append(rename);
    const del = el('button', { className: 'btn danger', id: 'delete-playlist' }, 'Delete playlist');
    del.addEventListener('click', async () => {
      if (!window.confirm(`Delete the playlist "${item.name}"?`)) return;
      try {
        await call('deletePlaylist', { uuid: item.id });
        showInfo('Playlist deleted');
        showList('playlists');
      } catch (e) { /* shown */ }
    });
    tools.append(del);
  } else {
    const add = el('button', { className: 'btn', id: 'add-album-to-playlist' }, 'Add to playlist…');
    add.addEventListener('click', (ev) => { ev.stopPropagation(); addAlbumToPlaylist(item, tracks, add); });
    const remove = el('button', { className: 'btn danger', id: 'remove-album' }, 'Remove from library…');
    remove.addEventListener('click', () => removeFromLibrary('The album', `the album "${item.name}"`, LISTS.albums.id, item.id,
      () => showList('albums')));
    tools.append(add, remove);
  }
  header.append(artwork(item, 'detail-art'),
    el('div', { className: 'detail-info' },
      el('div', { className: 'detail-kind' }, isPlaylist ? 'PLAYLIST' : 'ALBUM'),
      el('h2', {}, item.name || ''), el('div', { className: 'detail-sub' }, item.artistname || ''),
      el('div', { className: 'detail-sub', id: 'detail-count' }, `${count(tracks.length, 'track')} · ${formatTime(total)}`), tools));
  state.detail = { item, kind, drawn, signature: shownSignature(tracks) };
  const extra = isPlaylist ? playlistEditing(item, tracks) : [removeTrackAction(() => showAlbum(item, kind))];
  content.append(header, tracks.length
    ? trackTable(tracks, { playFrom: (t) => playItem(t.id, item.id, order), extraActions: extra, byDisc: !isPlaylist })
    : el('p', { className: 'empty' }, 'No tracks.'));
}

// The playlist routes name a track, not a row: a move or a removal acts on the track's first
// entry. Rows are therefore edited as follows: a move works on a track's first entry (the moves
// of a repeated track's later entries are switched off, with the reason); a removal of the first
// entry is one request, and a removal of the second entry removes the first and puts that track
// back where the first one stood, which leaves the list as if the clicked row had gone. A later
// entry (third and on) cannot be reached through these routes: its button says so.
function playlistEditing(item, tracks) {
  const occurrence = tracks.map((t, i) => tracks.slice(0, i).filter((u) => u.id === t.id).length);
  const firstIndex = (id) => tracks.findIndex((t) => t.id === id);
  const reload = () => showAlbum(item, 'playlist');
  const move = (track, i, delta) => async () => {
    const to = i + delta;
    if (to < 0 || to >= tracks.length) return;
    // The service's position is where the track goes in the list as it stands before the
    // move: one row down is past the next row.
    try {
      await call('moveItemInPlaylist', { playlistUuid: item.id, itemUuid: track.id, toPosition: delta > 0 ? to + 1 : to });
      reload();
    } catch (e) { /* shown */ }
  };
  const remove = (track, i) => async () => {
    try {
      const first = firstIndex(track.id);
      await call('removeItemFromPlaylist', { playlistUuid: item.id, itemUuid: track.id });
      if (first !== i) {
        // The first entry went: the track goes back to where that entry stood.
        await call('moveItemInPlaylist', { playlistUuid: item.id, itemUuid: track.id, toPosition: first });
      }
      reload();
    } catch (e) { reload(); }
  };
  const guard = (i, b, why) => {
    if (why) { b.disabled = true; b.title = why; }
    return b;
  };
  const repeated = 'This track is in the playlist more than once: only its first entry can be moved';
  return [
    (track, i) => guard(i, button('↑', 'Move up', 'move-up', move(track, i, -1)),
      i === 0 ? 'Already first' : (occurrence[i] > 0 ? repeated : '')),
    (track, i) => guard(i, button('↓', 'Move down', 'move-down', move(track, i, 1)),
      i === tracks.length - 1 ? 'Already last' : (occurrence[i] > 0 ? repeated : '')),
    (track, i) => guard(i, button('✕', 'Remove this row from the playlist', 'remove', remove(track, i)),
      occurrence[i] > 1 ? 'This track is in the playlist three times or more: remove its earlier entries first' : ''),
  ];
}

// The row button that removes a track from the library (asking what happens to its file).
function removeTrackAction(after) {
  return (track) => iconButton(ICONS.trash, 'Remove from the library…', 'remove-from-library',
    () => removeFromLibrary('The track', `the track "${track.name}"`, LISTS.tracks.id, track.id, after));
}

async function renamePlaylist(item) {
  const others = await loadPlaylists();
  const name = await askText('Rename playlist', `New name of "${item.name}"`, item.name, 'Rename',
    (text) => playlistNameProblem(text, others, item.id));
  if (name === null || name === item.name) return;
  try {
    await call('library/setPlaylistInfo', { id: item.id, name });
    showInfo(`Playlist renamed "${name}"`);
    showAlbum({ ...item, name }, 'playlist');
  } catch (e) { /* shown */ }
}

function button(text, title, cls, onClick) {
  const b = el('button', { className: `icon ${cls}`, title }, text);
  b.addEventListener('click', (ev) => { ev.stopPropagation(); onClick(); });
  return b;
}

// A button with one of the page's own drawn icons: a symbol that no installed font has shows as
// an empty box.
function iconButton(icon, title, cls, onClick) {
  const b = button('', title, cls, onClick);
  b.innerHTML = icon;
  b.setAttribute('aria-label', title);
  return b;
}

// A dialog of the page's own (the browser's prompt and confirm offer no third choice and cannot be
// styled): a title, a text, an optional text field, and buttons; resolves to the value of the
// button chosen (Escape or a click beside it: null) and, with a field, to the field's text.
function dialog({ title, text, field, buttons }) {
  document.querySelectorAll('.dialog-back').forEach((d) => d.remove());
  return new Promise((resolve) => {
    const back = el('div', { className: 'dialog-back' });
    const box = el('div', { className: 'dialog', role: 'dialog', id: 'dialog' }, el('h3', {}, title));
    if (text) box.append(el('p', { className: 'dialog-text' }, text));
    let input = null;
    const note = el('div', { className: 'dialog-note', id: 'dialog-note', role: 'alert' });
    if (field) {
      input = el('input', { className: 'text', id: 'dialog-field', value: field.value || '' });
      box.append(input, note);
    }
    const row = el('div', { className: 'row wrap dialog-buttons' });
    const finish = (value) => {
      back.remove();
      document.removeEventListener('keydown', onKey);
      resolve(value);
    };
    for (const b of buttons) {
      const node = el('button', { className: `btn ${b.kind || ''}`, id: b.id || '' }, b.label);
      node.addEventListener('click', () => {
        if (b.value === null) return finish(null);
        if (!input) return finish(b.value);
        const problem = field.check ? field.check(input.value) : '';
        if (problem) {
          note.textContent = problem;
          input.focus();
          return undefined;
        }
        return finish(input.value);
      });
      row.append(node);
    }
    const onKey = (ev) => {
      if (ev.key === 'Escape') finish(null);
      if (ev.key === 'Enter' && input && document.activeElement === input) row.querySelector('.primary').click();
    };
    document.addEventListener('keydown', onKey);
    back.addEventListener('click', (ev) => { if (ev.target === back) finish(null); });
    box.append(row);
    back.append(box);
    document.body.append(back);
    (input || row.querySelector('button')).focus();
    if (input) input.select();
  });
}

function askText(title, text, value, ok, check) {
  return dialog({ title, text, field: { value, check },
    buttons: [{ label: 'Cancel', value: null, id: 'dialog-cancel' }, { label: ok, value: true, kind: 'primary', id: 'dialog-ok' }] });
}

// Removing an album or a track from the library, with the choice of what happens to the files.
async function removeFromLibrary(what, words, node, id, after) {
  const choice = await dialog({
    title: `Remove ${words} from the library?`,
    text: 'The library forgets it, and its tracks leave every playlist they are in. Files kept where they are '
      + 'come back into the library with the next rescan of the music folders (under "Add music"), but not into '
      + 'those playlists; files moved to the trash (from where they can be restored) do not come back.',
    buttons: [
      { label: 'Cancel', value: null, id: 'dialog-cancel' },
      { label: 'Remove, keep the files', value: 'keep', kind: 'primary', id: 'remove-keep' },
      { label: 'Remove and move the files to the trash', value: 'trash', kind: 'danger', id: 'remove-trash' },
    ] });
  if (!choice) return;
  try {
    await call('deleteItem', { uuid: node, id, removeFromComputer: choice === 'trash' ? 'true' : 'false' });
    showInfo(choice === 'trash' ? `${what} removed from the library; its files are in the trash`
      : `${what} removed from the library; its files were kept`);
    if (after) after();
  } catch (e) { /* shown */ }
}

// Adds every track of an album to a playlist, in the album's order.
async function addAlbumToPlaylist(album, tracks, anchor) {
  const target = await pickPlaylist(anchor);
  if (!target) return;
  let added = 0;
  for (const t of tracks) {
    try {
      await api.get('addItemToPlaylist', { playlistUuid: target.id, itemUuid: t.id });
      ++added;
    } catch (e) {
      showError(e);
      break;
    }
  }
  if (added) showInfo(`${count(added, 'track')} of "${album.name}" added to "${target.name}"`);
}

// The album objects of an artist's answer, wherever the answer holds them.
function albumsOf(answer) {
  const albums = [];
  (function collect(v) {
    if (Array.isArray(v)) v.forEach(collect);
    else if (v && typeof v === 'object') {
      if (v.id && v.trackcount !== undefined) albums.push(v);
      else Object.values(v).forEach(collect);
    }
  })(answer);
  return albums;
}

async function showArtist(item) {
  const content = setView('artist', item.name || 'Artist', 'Artist');
  const drawn = drawing;
  let answer;
  try {
    answer = await api.get('library/artist', { id: item.id, index: 0, count: 1000, sortBy: 2 });
  } catch (e) {
    showError(e);
    return;
  }
  if (!stillDrawn(drawn)) return;
  const albums = albumsOf(answer);
  state.detail = { item, kind: 'artist', drawn, signature: shownSignature(albums) };
  content.append(albums.length ? grid(albums, 'album') : el('p', { className: 'empty' }, 'No albums.'));
}

async function showSearch(term = '') {
  const content = setView('search', 'Search');
  const input = el('input', { type: 'search', id: 'search-input', placeholder: 'Artists, albums, tracks, playlists', value: term });
  const results = el('div', { id: 'search-results' });
  content.append(el('div', { className: 'search-bar' }, input), results);
  let timer = null;
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => runSearch(input.value.trim(), results), 300);
  });
  input.focus();
  if (term) runSearch(term, results);
}

async function runSearch(term, box) {
  clear(box);
  if (!term) return;
  for (const [which, kind, title] of [['artists', 'artist', 'Artists'], ['albums', 'album', 'Albums'],
    ['tracks', 'track', 'Tracks'], ['playlists', 'playlist', 'Playlists']]) {
    let answer;
    try {
      answer = await api.get('search', { which, searchTerm: term, index: 0, count: 50 });
    } catch (e) {
      if (e.status !== 401) showError(e);
      continue;
    }
    const items = asArray(answer).filter((i) => i && i.id);
    if (!items.length) continue;
    box.append(el('h3', { className: 'section' }, title));
    box.append(kind === 'track' ? trackTable(items, { playFrom: (t) => playTrackInAlbum(t) }) : grid(items, kind));
  }
  if (!box.childNodes.length) box.append(el('p', { className: 'empty' }, `Nothing found for "${term}".`));
}

// ---------------------------------------------------------------------------------------------
// Playlists

async function loadPlaylists() {
  try {
    const answer = await api.get('getLibrary', { id: 44, index: 0, count: 1000, sortBy: 1, reverseSort: 0 });
    state.playlists = asArray(answer && answer.tracks).filter((p) => p && p.id);
  } catch (e) {
    state.playlists = [];
  }
  return state.playlists;
}

// The longest playlist name the service takes; longer ones cannot be read in a list anyway.
const MAX_PLAYLIST_NAME = 200;

// Why a playlist name cannot be taken, or '' when it can. The service refuses the same names.
function playlistNameProblem(name, others, except) {
  if (!name.trim()) return 'Give the playlist a name: it cannot be empty or only blanks.';
  if (name.length > MAX_PLAYLIST_NAME) {
    return `A playlist name can have at most ${MAX_PLAYLIST_NAME} characters; this one has ${name.length}.`;
  }
  if (others.some((p) => p.name === name && p.id !== except)) {
    return `A playlist named "${name}" already exists: choose another name.`;
  }
  return '';
}

async function createPlaylist(given) {
  const name = typeof given === 'string' ? given : await askText('New playlist', 'Name of the new playlist', 'New Playlist', 'Create');
  if (name === null) return null;
  const problem = playlistNameProblem(name, await loadPlaylists());
  if (problem) {
    toast(problem, 'error', 8000);
    return null;
  }
  try {
    const answer = await call('createPlaylist', { name });
    showInfo(`Playlist "${name}" created`);
    if (state.view === 'playlists') showList('playlists');
    const created = asArray(answer).find((p) => p && p.name === name);
    return created || null;
  } catch (e) {
    return null;
  }
}

// A menu of the playlists beside anchor, with "New playlist…"; resolves to the playlist chosen
// (or made), or null.
async function pickPlaylist(anchor) {
  document.querySelectorAll('.menu').forEach((m) => m.remove());
  const lists = await loadPlaylists();
  return new Promise((resolve) => {
    const menu = el('div', { className: 'menu' });
    for (const p of lists) {
      const entry = el('button', { className: 'menu-item' }, p.name);
      entry.addEventListener('click', () => { menu.remove(); resolve(p); });
      menu.append(entry);
    }
    const fresh = el('button', { className: 'menu-item new' }, 'New playlist…');
    fresh.addEventListener('click', async () => {
      menu.remove();
      resolve(await createPlaylist());
    });
    menu.append(fresh);
    const r = anchor.getBoundingClientRect();
    menu.style.top = `${Math.max(8, Math.min(r.bottom, window.innerHeight - 250))}px`;
    menu.style.left = `${Math.max(8, Math.min(r.right - 220, window.innerWidth - 228))}px`;
    document.body.append(menu);
    setTimeout(() => document.addEventListener('click', (ev) => {
      if (menu.isConnected && !menu.contains(ev.target)) { menu.remove(); resolve(null); }
    }, { once: true }), 0);
  });
}

async function choosePlaylist(track, anchor) {
  const playlist = await pickPlaylist(anchor);
  if (!playlist) return;
  try {
    await call('addItemToPlaylist', { playlistUuid: playlist.id, itemUuid: track.id });
    showInfo(`Added to "${playlist.name}"`);
  } catch (e) { /* shown */ }
}

// ---------------------------------------------------------------------------------------------
// Playback

// Plays a list (album or playlist) from the track uuid, in the order given (ORDER).
async function playItem(uuid, parentuuid, sortBy) {
  await act('setPlaybackItem', { uuid, play: 1, sortBy, reverseSort: 0, parentuuid });
  refreshSoon();
}

// A track met outside its album (the tracks view, search): its album plays in disc and track
// order, starting at it.
function playTrackInAlbum(track) {
  return playItem(track.id, track.albumid || '', ORDER.discAndTrack);
}

function setPlayState(value) {
  return act('setPlayState', { state: value }).then(refreshSoon);
}

// The player takes a moment to load and start a track: look again shortly after an action, so the
// buttons show the new state without waiting for the next heartbeat.
function refreshSoon() {
  refreshHeartbeat();
  for (const ms of [400, 1200]) setTimeout(refreshHeartbeat, ms);
}

// The program's own placeholder pictures lie beside its default album picture ("msgImage") and
// are named Default...: a track showing one has no picture of its own.
function isPlaceholderArt(path, hb) {
  if (!path) return true;
  const defaultAlbum = (hb && hb.msgImage) || '';
  const folder = defaultAlbum.slice(0, defaultAlbum.lastIndexOf('/') + 1);
  const name = path.slice(path.lastIndexOf('/') + 1);
  return path === defaultAlbum || (folder !== '' && path.startsWith(folder) && name.startsWith('Default'));
}

// What the program knows of the playing track beyond the heartbeat: its format and rate (from
// the playing list's items) and, for a track without its own picture, its album's cover.
async function learnNowPlaying(ps, hb) {
  const uuid = ps.currentTrackUuid || '';
  const known = state.nowPlaying;
  if (known.uuid === uuid) return;
  known.uuid = uuid;
  known.info = null;
  known.art = null;
  if (!uuid) return;
  try {
    const list = asArray(await api.get('getNowPlaying'));
    const item = list.find((t) => t && t.id === uuid);
    // The reader's format name ("WAV file") is shown as the format alone.
    if (item && known.uuid === uuid) {
      known.info = { fileType: String(item.fileType || '').replace(/ file$/i, ''), sampleRate: Number(item.sampleRate) || 0 };
    }
  } catch (e) { /* the line stays without it */ }
  if (isPlaceholderArt(ps.currentArtwork, hb) && ps.currentAlbumId) {
    try {
      const albums = asArray(await api.get('library/albumInfo', { id: ps.currentAlbumId }));
      const album = albums.find((a) => a && a.id === ps.currentAlbumId) || albums[0];
      if (album && album.artwork && !isPlaceholderArt(album.artwork, hb) && known.uuid === uuid) known.art = album.artwork;
    } catch (e) { /* the placeholder stays */ }
  }
  if (state.heartbeat) renderNowPlaying(state.heartbeat);
}

function renderNowPlaying(hb) {
  const ps = (hb && hb.playState) || {};
  state.playState = ps.playState || 0;
  state.totalTracks = ps.totalTracks || 0;
  state.currentTrackUuid = ps.currentTrackUuid || '';
  state.trackLength = ps.trackLength || 0;
  const loaded = state.currentTrackUuid !== '';
  $('np-title').textContent = ps.currentTrackName || 'Nothing playing';
  $('np-artist').textContent = [ps.currentArtistName, ps.currentAlbumName].filter(Boolean).join(' — ');
  const known = state.nowPlaying.uuid === state.currentTrackUuid ? state.nowPlaying : { info: null, art: null };
  const art = $('np-art');
  const picture = known.art || (loaded && !isPlaceholderArt(ps.currentArtwork, hb) ? ps.currentArtwork : '');
  const url = picture ? artworkUrl({ artwork: picture }) : 'img/cover.svg';
  if (art.dataset.src !== url) {
    art.dataset.src = url;
    art.src = url;
  }
  // What a hi-res listener looks for: the track's format and rate, and the rate the device runs at.
  const info = [];
  if (loaded && known.info) {
    if (known.info.fileType) info.push(known.info.fileType);
    // A DSF file's rate on record is the PCM rate it is read at, not its DSD rate: none is named.
    if (known.info.sampleRate && !/^DSD/i.test(known.info.fileType)) info.push(formatRate(known.info.sampleRate));
  }
  const deviceRate = Number(ps.deviceSampleRate) || 0;
  $('np-format').textContent = loaded ? info.join(' · ') : '';
  $('np-device').textContent = deviceRate ? `Output ${formatRate(deviceRate)}` : '';
  // The button shows playing only while a track plays: with nothing loaded there is nothing to hear.
  const playing = state.playState === PLAY.playing && loaded;
  $('btn-play').innerHTML = playing ? ICONS.pause : ICONS.play;
  $('btn-play').title = playing ? 'Pause' : 'Play';
  $('btn-play').dataset.state = playing ? 'playing' : (state.playState === PLAY.paused && loaded ? 'paused' : 'stopped');
  $('np-position').textContent = formatTime(ps.playPosition || 0);
  $('np-duration').textContent = formatTime(state.trackLength);
  if (!state.seeking) {
    const seek = $('seek');
    seek.max = String(Math.max(1, state.trackLength));
    seek.value = String(ps.playPosition || 0);
    seek.disabled = !loaded;
  }
  if (hb.volume && !state.volumeDragging) {
    $('volume').value = String(hb.volume.volumeLevel);
    $('volume-value').textContent = String(hb.volume.volumeLevel);
  }
  renderBypassVolume(hb);
  if (hb.mute) {
    const muted = !!hb.mute.muteState;
    $('btn-mute').classList.toggle('on', muted);
    $('btn-mute').innerHTML = muted ? ICONS.muted : ICONS.volume;
    $('btn-mute').dataset.muted = muted ? '1' : '0';
  }
  if (hb.eq) {
    $('eq-enable').checked = !!hb.eq.enable;
    const select = $('eq-preset');
    if (select.options.length) {
      // The menu the user has open is left alone, unless its entries changed under it.
      const changed = showCustomPreset(select, hb.eq);
      if (changed || document.activeElement !== select) select.value = String(hb.eq.preset);
    }
    // A list asked for while the program was still starting may have come back empty or not at
    // all: ask again (at most every few seconds) until it holds the program's presets.
    if (!select.options.length && Date.now() - eqListAsked > 4000) loadEqualiser();
  }
  // The program's message line names the equaliser preset while the equaliser is on: the preset's
  // menu beside it shows that name already.
  const msg = hb.msg || '';
  const preset = hb.eq && hb.eq.enable ? [...$('eq-preset').options].find((o) => o.value === String(hb.eq.preset)) : null;
  $('status-msg').textContent = preset && msg === preset.textContent ? '' : msg;
  for (const row of document.querySelectorAll('tr.track')) {
    row.classList.toggle('playing', row.dataset.id === state.currentTrackUuid);
  }
  if (state.view === 'output') renderDeviceRate();
  followLibraryChanges(hb);
  learnNowPlaying(ps, hb);
}

// With processing bypassed the output is bit-perfect, at full scale: the volume and mute are not
// applied, so their controls say so rather than seeming to work.
function renderBypassVolume(hb) {
  const bypassed = !!(hb && hb.bypassMode);
  const box = document.querySelector('.vol');
  box.classList.toggle('bypassed', bypassed);
  box.title = bypassed ? 'Bypass is on: the volume is not applied (full scale). Turn bypass off in Options to use it.' : '';
  $('volume').disabled = bypassed;
  $('btn-mute').disabled = bypassed;
  if (bypassed) $('volume-value').textContent = 'Bypass';
}

// ---------------------------------------------------------------------------------------------
// Views that follow the library. The heartbeat says once to this page that a list changed
// (elsewhere too: a remote, a rescan, the program's own window); the view shown then reads what it
// shows again: a list at the page it was on, an album, playlist or artist with its items, or, once
// it is gone, the list it was in, saying so. A view the user is editing in (a dialog, a menu, a
// name being typed) is read again once the user has done.

// What a detail view shows, to tell whether it changed: its items' ids, names, availability and
// (albums) number of tracks.
function shownSignature(items) {
  return JSON.stringify(items.map((i) => [i.id, i.name, i.available, i.trackcount]));
}

function userIsEditing() {
  if (document.querySelector('.dialog-back, .menu')) return true;
  const active = document.activeElement;
  return !!active && ['INPUT', 'TEXTAREA'].includes(active.tagName) && active.value !== ''
    && ($('content').contains(active) || $('view-tools').contains(active));
}

let followPending = false;
function followLibraryChanges(hb) {
  const changed = ['TracksChanged', 'AlbumsChanged', 'ArtistsChanged', 'PlaylistsChanged'].some((k) => hb[k]);
  if (!changed && !followPending) return;
  if (userIsEditing()) {
    followPending = true;
    return;
  }
  followPending = false;
  readViewAgain();
}

async function readViewAgain() {
  const view = state.view;
  const top = $('content').scrollTop;
  if (LISTS[view]) {
    await showList(view, state.listIndex || 0);
    $('content').scrollTop = top;
    return;
  }
  const detail = state.detail;
  if (!detail || detail.drawn !== drawing || !['album', 'playlist', 'artist'].includes(view)) return;
  const drawn = drawing;
  const artist = detail.kind === 'artist';
  let answer;
  try {
    answer = artist
      ? await api.get('library/artist', { id: detail.item.id, index: 0, count: 1000, sortBy: 2 })
      : await api.get('library/album', { id: detail.item.id, index: 0, count: 100000,
        sortBy: detail.kind === 'playlist' ? ORDER.asListed : 1 });
  } catch (e) {
    if (!stillDrawn(drawn)) return;
    if (e instanceof ServiceError && e.status === 404) {
      const what = { album: 'album', playlist: 'playlist', artist: 'artist' }[detail.kind];
      showInfo(`The ${what} "${detail.item.name}" is no longer in the library`);
      showList({ album: 'albums', playlist: 'playlists', artist: 'artists' }[detail.kind]);
    }
    return;
  }
  if (!stillDrawn(drawn)) return;
  const items = artist ? albumsOf(answer) : findTracks(answer);
  if (shownSignature(items) === detail.signature) return;
  await (artist ? showArtist(detail.item) : showAlbum(detail.item, detail.kind));
  $('content').scrollTop = top;
}

let heartbeatBusy = false;
let heartbeatFailures = 0;
async function refreshHeartbeat() {
  if (heartbeatBusy || !api.base) return;
  heartbeatBusy = true;
  try {
    const hb = await api.get('getHeartbeat', {}, 5000);
    if (hb && typeof hb === 'object') {
      heartbeatFailures = 0;
      state.heartbeat = hb;
      setConnected(true);
      renderNowPlaying(hb);
      lookForPairing();
    }
  } catch (e) {
    ++heartbeatFailures;
    setConnected(false);
  } finally {
    heartbeatBusy = false;
  }
}

function portText() {
  return api.given ? `port ${api.given}` : 'ports 35699–35708';
}

// harbell carries out a browser's request only with the key it put into the address of its page.
// A page opened without that address (the file itself, a bookmark of it) cannot reach the program:
// it says so, and where the right address is, instead of waiting for ever.
const ADDRESS_FILE = '~/.config/Harbell/page-address';
const KEY_MISSING = 'This page was opened without its key, so harbell does not answer it. Open the address that '
  + `harbell keeps in ${ADDRESS_FILE} (scripts/run.sh prints it when it starts the program).`;
const KEY_REFUSED = 'harbell answers on this port but does not take this page\'s key: the address is out of date '
  + `or belongs to another harbell. Open the address that harbell keeps in ${ADDRESS_FILE}.`;

// The key is right but harbell refuses the place the page was opened from (the browser names it in
// every request): it takes requests only from its own page opened as a file.
function originRefused() {
  const from = location.protocol === 'file:' ? 'a file, under the name this browser gives such pages'
    : location.origin;
  return `harbell takes this page's key but refuses pages opened from ${from}: it carries out only what `
    + `its own page asks, opened as a file. Open the address that harbell keeps in ${ADDRESS_FILE}`
    + (location.protocol === 'file:' ? ' in another browser.' : ' (a file address, not a web address).');
}

// What the last look for the program found: its port refused the page, for the reason the page
// tells.
function showRefusal() {
  if (api.refused) {
    showKeyProblem(api.refusedWhy === 'origin' ? originRefused() : KEY_REFUSED);
  } else if ($('key-problem')) {
    // Nothing refuses the page any more: it waits for its program.
    $('key-problem').remove();
    setConnected(false);
  }
}

function showKeyProblem(text) {
  const box = $('connection');
  box.dataset.state = 'refused';
  const short = 'Not connected: see the message beside';
  if (box.textContent !== short) box.textContent = short;
  box.classList.remove('up');
  box.classList.add('down');
  const content = $('content');
  if (!$('key-problem')) {
    clear(content);
    content.append(el('p', { className: 'empty', id: 'key-problem' }, text));
  } else if ($('key-problem').textContent !== text) {
    $('key-problem').textContent = text;
  }
}

function setConnected(up) {
  const box = $('connection');
  const wasUp = state.connected;
  state.connected = up;
  if (up && $('key-problem')) $('key-problem').remove();
  const found = !api.given ? ' (found by searching)' : api.moved ? ` (harbell moved there from port ${api.given})` : '';
  const text = up ? `Connected · port ${api.port}${found}` : `Waiting for harbell on ${portText()}…`;
  box.dataset.state = up ? 'up' : 'down';
  if (box.textContent !== text) box.textContent = text;
  box.classList.toggle('up', up);
  box.classList.toggle('down', !up);
  if (up && !wasUp && document.body.dataset.ready === '1') {
    // Back after an outage: what the view shows may have changed meanwhile.
    loadEqualiser();
    loadMode();
    goTo(LISTS[state.view] || ['search', 'add', 'output', 'purchases', 'pairing'].includes(state.view) ? state.view : 'albums');
  }
}

function updateModeButtons() {
  $('btn-shuffle').classList.toggle('on', state.mode === MODE.shuffle);
  $('btn-shuffle').dataset.on = state.mode === MODE.shuffle ? '1' : '0';
  const repeating = state.mode === MODE.repeatAll || state.mode === MODE.repeatOne;
  $('btn-repeat').classList.toggle('on', repeating);
  $('btn-repeat').dataset.mode = state.mode === MODE.repeatOne ? 'one' : (repeating ? 'all' : 'off');
  $('btn-repeat').innerHTML = state.mode === MODE.repeatOne ? ICONS.repeatOne : ICONS.repeat;
}

async function setMode(mode) {
  state.mode = mode;
  updateModeButtons();
  await act('playback/mode', { mode });
}

// The mode as the service reports it: its playback section carries "playbackmode".
async function loadMode() {
  try {
    const section = await api.get('playback/getmode');
    if (section && Number.isInteger(section.playbackmode)) state.mode = section.playbackmode;
  } catch (e) { /* the mode stays as shown */ }
  updateModeButtons();
}

function bindTransport() {
  for (const [id, icon] of [['btn-play', 'play'], ['btn-prev', 'prev'], ['btn-next', 'next'], ['btn-shuffle', 'shuffle'],
    ['btn-repeat', 'repeat'], ['btn-mute', 'volume']]) {
    $(id).innerHTML = ICONS[icon];
  }
  $('btn-play').addEventListener('click', () => {
    if (state.playState === PLAY.playing && state.currentTrackUuid) {
      setPlayState(PLAY.paused);
    } else if (!state.currentTrackUuid && state.totalTracks === 0) {
      // Nothing is loaded: playing would start nothing, so say what to do instead.
      showInfo('Nothing to play yet: choose an album, a playlist or a track.');
    } else {
      setPlayState(PLAY.playing);
    }
  });
  $('btn-next').addEventListener('click', () => setPlayState(PLAY.next));
  $('btn-prev').addEventListener('click', () => setPlayState(PLAY.previous));
  const seek = $('seek');
  seek.addEventListener('input', () => { state.seeking = true; $('np-position').textContent = formatTime(Number(seek.value)); });
  seek.addEventListener('change', async () => {
    await act('playback/move', { trackid: state.currentTrackUuid, position: Number(seek.value) });
    state.seeking = false;
    refreshHeartbeat();
  });
  const volume = $('volume');
  volume.addEventListener('input', () => { state.volumeDragging = true; $('volume-value').textContent = volume.value; });
  volume.addEventListener('change', async () => {
    await act('playback', { volume: Number(volume.value) });
    state.volumeDragging = false;
    refreshHeartbeat();
  });
  $('btn-mute').addEventListener('click', async () => {
    const muted = $('btn-mute').dataset.muted === '1';
    await act('playback', { mute: muted ? 'false' : 'true' });
    refreshHeartbeat();
  });
  $('btn-shuffle').addEventListener('click', () => setMode(state.mode === MODE.shuffle ? MODE.normal : MODE.shuffle));
  $('btn-repeat').addEventListener('click', () => {
    const next = state.mode === MODE.repeatAll ? MODE.repeatOne : state.mode === MODE.repeatOne ? MODE.normal : MODE.repeatAll;
    setMode(next);
  });
  $('np-art').addEventListener('error', () => { $('np-art').src = 'img/cover.svg'; });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === ' ' && !['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON', 'A'].includes(document.activeElement.tagName)) {
      ev.preventDefault();
      $('btn-play').click();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Equaliser (in the bottom bar)

let eqListAsked = 0;
async function loadEqualiser() {
  eqListAsked = Date.now();
  try {
    const presets = asArray(await api.get('getEQPresetList'));
    const select = $('eq-preset');
    clear(select);
    for (const p of presets) select.append(el('option', { value: String(p.id) }, p.name));
    select.disabled = presets.length === 0;
    select.title = presets.length ? 'Equaliser preset' : 'The program lists no equaliser presets';
    const current = await api.get('getEQ');
    if (current && typeof current === 'object') {
      $('eq-enable').checked = !!current.enable;
      if (current.preset !== undefined && presets.length) {
        showCustomPreset(select, current); // its name comes with the next heartbeat
        select.value = String(current.preset);
      }
    }
  } catch (e) {
    showError(e);
  }
}

// Bands that are no stored preset's (a remote's, or changed in harbell's own equaliser window)
// sound as the custom preset, which the list of presets does not hold: the menu shows it while it
// sounds, by the name it came with. Choosing it (or switching the box) keeps its bands. True when
// the menu's entries changed.
const CUSTOM_PRESET = '16';
function showCustomPreset(select, eq) {
  let custom = [...select.options].find((o) => o.dataset.custom === '1');
  if (String(eq.preset) !== CUSTOM_PRESET) {
    if (!custom) return false;
    custom.remove();
    return true;
  }
  const added = !custom;
  if (added) {
    custom = el('option', { value: CUSTOM_PRESET }, 'Custom');
    custom.dataset.custom = '1';
    select.append(custom);
  }
  if (eq.name && custom.textContent !== eq.name) custom.textContent = eq.name;
  return added;
}

function bindEqualiser() {
  // The route takes 1 for on and 0 for off.
  const apply = async () => {
    await act('setEQ', { enable: $('eq-enable').checked ? 1 : 0, preset: $('eq-preset').value || 0 });
    refreshHeartbeat();
  };
  $('eq-enable').addEventListener('change', apply);
  $('eq-preset').addEventListener('change', apply);
}

// ---------------------------------------------------------------------------------------------
// Adding music and scanning

function showAddMusic() {
  const content = setView('add', 'Add music', 'Folders and files in the library');
  const add = el('button', { className: 'btn primary', id: 'add-folder' }, 'Add a folder…');
  const rescan = el('button', { className: 'btn', id: 'scan-local' }, 'Rescan music folder');
  const cancel = el('button', { className: 'btn', id: 'scan-cancel' }, 'Cancel scan');
  const bar = el('div', { className: 'progress' }, el('div', { className: 'progress-fill', id: 'scan-fill' }));
  const label = el('div', { className: 'progress-label', id: 'scan-status' }, '');
  const problem = el('div', { className: 'problem', id: 'scan-problem', role: 'alert', hidden: true });
  const notAdded = el('div', { className: 'notice', id: 'scan-not-added', hidden: true });
  content.append(el('div', { className: 'panel' },
    el('p', {}, 'The program asks, in its own window, for a folder (or a file) and adds its music to the library. '
      + 'A rescan looks again through the music folder and every folder added here.'),
    el('div', { className: 'row wrap' }, add, rescan, cancel), bar, label, problem, notAdded));
  // A new scan starts clean: a message left by the last one does not stand beside it.
  const starting = () => {
    problem.hidden = true;
    problem.textContent = '';
    notAdded.hidden = true;
    clear(notAdded);
    scanWatch.started = Date.now();
    scanWatch.baseline = (state.heartbeat && state.heartbeat.msg) || '';
    scanWatch.seenRunning = false;
    scanWatch.staleEnd = scanWatch.lastEnd;
    scanWatch.outcome = '';
  };
  // The program refused to start it: nothing runs, and the label and the problem say so.
  const notStarted = (e) => {
    scanWatch.outcome = 'not started';
    problem.textContent = explain(e);
    problem.hidden = false;
  };
  add.addEventListener('click', async () => {
    starting();
    try {
      await call('addToLibrary');
    } catch (e) {
      notStarted(e);
    }
    watchScan();
  });
  rescan.addEventListener('click', async () => {
    starting();
    try {
      // The answer comes when the rescan has ended, which takes as long as the folders are large;
      // the progress is followed meanwhile, so a long rescan is not taken for a program gone.
      await call('scan', { which: 'local', from: 'page' }, RESCAN_CEILING_MS);
    } catch (e) {
      notStarted(e);
    }
    watchScan();
  });
  cancel.addEventListener('click', () => act('scanCancel', { which: 'local', from: 'page' }));
  scanWatch.started = 0;
  watchScan();
}

// started: when the page last started an add or a scan (0: not since the view opened); baseline:
// the program's status message just before, so that a message the add left can be told apart;
// lastEnd: the text the last ended scan left in the progress answer, and staleEnd that text when
// the page started the next one: until the new scan is seen running (or a few seconds pass), the
// program may still answer with the last one's end, which is not the new scan's problem.
// outcome: how the one the page started went ('' while unknown, 'problem', 'not started',
// 'complete'); it stands after the program's answer has forgotten it (the program clears an
// ended job's text a moment later), so that the label goes on saying what happened.
// A rescan of many folders may take long; a program that is gone fails the request at once.
const RESCAN_CEILING_MS = 30 * 60 * 1000;
// The program answers the add at once and says, in the progress, while it waits for the user's
// choice in its chooser (an answer with no share done: it is not a scan yet).
const CHOOSING = /^Waiting for .* to be chosen/;
const scanWatch = { timer: null, started: 0, baseline: '', seenRunning: false, lastEnd: '', staleEnd: '', outcome: '' };

// Why an add or scan that the page started went wrong, or '' when nothing says so: the progress
// answer's own text at its end, or else a status message that came with it (the program reports
// a folder it could not add in its status message).
function scanProblem(ended, status, running) {
  if (ended && status !== '' && status !== 'Complete') {
    const stale = scanWatch.started && !scanWatch.seenRunning && status === scanWatch.staleEnd &&
      Date.now() - scanWatch.started < 3000;
    return stale ? '' : status;
  }
  if (running || !scanWatch.started || Date.now() - scanWatch.started < 1500) return '';
  const msg = (state.heartbeat && state.heartbeat.msg) || '';
  const busyWords = /^(Scanning|Searching|Adding|Loading|Saving|Waiting)/;
  return msg && msg !== scanWatch.baseline && !busyWords.test(msg) ? msg : '';
}
function watchScan() {
  clearTimeout(scanWatch.timer);
  const step = async () => {
    // An answer asked for before the page started another add or scan speaks of the last one.
    const asked = scanWatch.started;
    let answer;
    try {
      answer = await api.get('scanGetProgress', { which: 'local', from: 'page' });
    } catch (e) {
      return;
    }
    if (asked !== scanWatch.started) return; // the page watches the new one from its start
    // The service answers {"percentComplete": 0..100, "message": text}; an empty message means
    // no scan is running, "Complete" with 100 that the last one has ended well. Any other text
    // at the end says what went wrong.
    const percent = answer && typeof answer === 'object' ? Number(answer.percentComplete) || 0 : 0;
    const status = answer && typeof answer === 'object' && typeof answer.message === 'string' ? answer.message : '';
    const pct = Math.max(0, Math.min(100, percent));
    const ended = pct >= 100;
    const running = status !== '' && !ended && scanWatch.outcome !== 'not started';
    if (running) scanWatch.seenRunning = true;
    // A scan that ended well but left files out: "Complete. 2 files were not added: a (why); b (why)."
    const leftOut = ended && status.startsWith('Complete. ') ? status.slice('Complete. '.length) : '';
    const why = leftOut || scanWatch.outcome === 'not started' ? '' : scanProblem(ended, status, running);
    if (ended) scanWatch.lastEnd = status;
    if (scanWatch.started && scanWatch.outcome !== 'not started') {
      if (running) scanWatch.outcome = '';
      else if (why) scanWatch.outcome = 'problem';
      else if (ended && status.startsWith('Complete') && scanWatch.outcome !== 'problem' &&
               (scanWatch.seenRunning || status !== scanWatch.staleEnd)) scanWatch.outcome = 'complete';
    }
    // An add that failed or never started shows no share done: it did nothing.
    const failed = !running && (scanWatch.outcome === 'problem' || scanWatch.outcome === 'not started');
    const fill = $('scan-fill');
    if (fill) fill.style.width = failed ? '0%' : `${pct}%`;
    const label = $('scan-status');
    if (label) {
      label.textContent = running && CHOOSING.test(status) ? status
        : running ? `${status} ${Math.round(pct)}%`
        : scanWatch.outcome === 'not started' ? 'Not started'
        : failed ? 'Ended with a problem'
        : leftOut || status.startsWith('Complete') || scanWatch.outcome === 'complete' ? 'Complete 100%'
        : status || 'Idle';
    }
    const notAddedBox = $('scan-not-added');
    if (notAddedBox && leftOut && notAddedBox.dataset.text !== leftOut) {
      const colon = leftOut.indexOf(': ');
      clear(notAddedBox);
      notAddedBox.dataset.text = leftOut;
      notAddedBox.append(el('p', {}, colon > 0 ? `${leftOut.slice(0, colon)}:` : leftOut));
      if (colon > 0) {
        const list = el('ul', {});
        for (const entry of leftOut.slice(colon + 2).replace(/\.$/, '').split('; ')) list.append(el('li', {}, entry));
        notAddedBox.append(list);
      }
      notAddedBox.hidden = false;
    }
    const problem = $('scan-problem');
    if (problem && why) {
      problem.textContent = why;
      problem.hidden = false;
    }
    if (scanWatch.started && !running && !why && Date.now() - scanWatch.started < 30000) refreshHeartbeat();
    $('scan-indicator').textContent = status && !ended && !CHOOSING.test(status) ? `Scanning ${Math.round(pct)}%` : '';
    if (state.view === 'add' || (status && !ended)) scanWatch.timer = setTimeout(step, 500);
  };
  step();
}

// ---------------------------------------------------------------------------------------------
// Output device and options

async function showOutput() {
  const content = setView('output', 'Output & options');
  const devicePanel = el('div', { className: 'panel', id: 'devices' });
  const optionsPanel = el('div', { className: 'panel', id: 'options' }, el('h3', {}, 'Options'));
  const pairingPanel = el('div', { className: 'panel', id: 'remotes' }, el('h3', {}, 'Remotes'),
    el('p', {}, 'A remote-control app on a phone or tablet asks to be paired; harbell carries out what it asks once you have typed the code it shows.'),
    textButton('Pair a remote…', PAIR.title, 'btn', () => showPairing()));
  pairingPanel.lastChild.id = 'open-pairing';
  content.append(devicePanel, optionsPanel, pairingPanel);
  renderDevices(devicePanel);
  requestOutputs();
  try {
    renderOptions(optionsPanel, await api.get('getOptions'));
  } catch (e) {
    showError(e);
    optionsPanel.append(el('p', { className: 'empty' }, explain(e)));
  }
}

// The output route answers at once and lists the devices through the status poll (the
// "settings" section's "outputdevices": {"list": [...], "current": name}).
let outputsWaiter = null;
// The list comes back through the status poll, to one poll only: when it has not come within a
// few seconds (a busy program, a poll that was just being replaced), the page asks again, three
// times in all, before it says that nothing is listed.
function requestOutputs() {
  const asked = Date.now();
  const waiting = new Promise((resolve) => { outputsWaiter = { resolve, asked }; });
  const ask = (attempt) => {
    act('settings/output');
    setTimeout(() => {
      if (!outputsWaiter || outputsWaiter.asked !== asked) return;
      if (attempt < 3) {
        ask(attempt + 1);
        return;
      }
      outputsWaiter.resolve(null);
      outputsWaiter = null;
      if (state.view === 'output' && !state.outputs) renderDevices($('devices'), true);
    }, 5000);
  };
  ask(1);
  return waiting;
}

function takeOutputs(outputs) {
  if (!outputs || typeof outputs !== 'object') return;
  state.outputs = { list: asArray(outputs.list).filter((n) => typeof n === 'string'), current: outputs.current || '' };
  if (outputsWaiter) {
    outputsWaiter.resolve(state.outputs);
    outputsWaiter = null;
  }
  if (state.view === 'output') renderDevices($('devices'));
}

function renderDeviceRate() {
  const box = $('device-rate');
  if (!box) return;
  const ps = (state.heartbeat && state.heartbeat.playState) || {};
  const rate = Number(ps.deviceSampleRate) || 0;
  box.textContent = rate ? formatRate(rate) : 'not known (no device open)';
  const buffer = $('device-buffer');
  if (buffer) {
    const samples = Number(ps.deviceBufferSize) || 0;
    buffer.textContent = samples && rate
      ? `${samples} samples (${(samples * 1000 / rate).toFixed(1)} ms)`
      : 'not known (no device open)';
  }
}

function renderDevices(panel, nothingListed) {
  if (!panel) return;
  clear(panel);
  panel.append(el('h3', {}, 'Output device'));
  const outputs = state.outputs;
  const select = el('select', { id: 'device-select' });
  const apply = el('button', { className: 'btn primary', id: 'device-apply', disabled: true }, 'Use this output');
  if (outputs && outputs.list.length) {
    for (const name of outputs.list) select.append(el('option', { value: name }, name));
    if (outputs.current && !outputs.list.includes(outputs.current)) {
      select.append(el('option', { value: outputs.current }, outputs.current));
    }
    select.value = outputs.current;
  } else {
    select.disabled = true;
    select.append(el('option', { value: '' }, nothingListed ? 'The program lists no output devices' : 'Looking for output devices…'));
  }
  select.addEventListener('change', () => { apply.disabled = !select.value || select.value === (state.outputs && state.outputs.current); });
  apply.addEventListener('click', async () => {
    const wanted = select.value;
    if (!wanted) return;
    apply.disabled = true;
    try {
      await call('settings/output', { name: wanted });
    } catch (e) {
      renderDevices(panel);
      return;
    }
    // The change is reported only once the program lists the device as its current one.
    const listed = await requestOutputs();
    if (listed && listed.current === wanted) showInfo(`Output: ${wanted}`);
    else showError(new Error(`${wanted} could not be opened; the output stays ${(listed && listed.current) || 'as it was'}`));
    renderDevices(panel);
  });
  const windowBtn = el('button', { className: 'btn', id: 'device-window' }, 'Device settings window…');
  windowBtn.addEventListener('click', async () => {
    try {
      await call('deviceWindow');
      showInfo('The device settings window is open in harbell');
    } catch (e) { /* shown */ }
  });
  panel.append(
    el('label', { className: 'field' }, el('span', {}, 'Output'), select),
    el('div', { className: 'field' }, el('span', {}, 'Device rate'), el('strong', { id: 'device-rate' }, '')),
    el('div', { className: 'field' }, el('span', {}, 'Buffer size'), el('strong', { id: 'device-buffer' }, ''),
      el('span', { className: 'value-note' }, 'chosen with the rate and channels in the device settings window')),
    el('div', { className: 'row wrap' }, apply, windowBtn));
  renderDeviceRate();
}

const NO_ITUNES = 'There is no iTunes on Linux: downloads go into harbell\'s own library.';

// The options, in words a user reads, grouped, each with the control its value needs. An option
// that does nothing on this system (why() gives the reason) is shown switched off, with the reason
// beneath it; its stored value is sent back unchanged. Keys and
// forms are those of the options route; the save sends all thirteen keys in the route's order.
const OPTION_GROUPS = [
  { title: 'Playback', options: [
    { key: 'upSample', label: 'Upsample to the device\'s highest rate', type: 'toggle' },
    { key: 'bypassMode', label: 'Bypass all processing (bit-perfect)', type: 'toggle' },
    { key: 'dsdEnabled', label: 'Native DSD playback', type: 'toggle',
      why: () => 'Sending DSD to the device (DSD over PCM) is switched off in this harbell: DSD files always play converted '
        + 'to PCM, at 352.8, 176.4 or 88.2 kHz, the highest of these the output device takes.' },
    { key: 'dsdFilterEnabled', label: 'DSD-to-PCM filter', type: 'toggle',
      why: () => 'The conversion of DSD to PCM has one filter, always used: this switch changes nothing.' },
    { key: 'dsdGain', label: 'DSD-to-PCM gain', type: 'number', min: 0, max: 12, step: 1, unit: 'dB' },
    { key: 'mqa', label: 'MQA decoding', type: 'toggle',
      why: () => 'This harbell has no MQA decoder: MQA files play as the plain FLAC files they are.' },
  ] },
  { title: 'Streaming', options: [
    { key: 'tidalQuality', label: 'TIDAL stream quality', type: 'choice',
      choices: [['HI_RES', 'Hi-Res'], ['LOSSLESS', 'Lossless (CD)'], ['HIGH', 'High (lossy)'], ['LOW', 'Low (lossy)']],
      why: (o) => (Number(o.featureTidalEnabled) === 1 ? '' : 'The streaming catalogue is switched off in this harbell, so nothing is streamed.') },
  ] },
  { title: 'Downloads', options: [
    { key: 'maxDownloads', label: 'Downloads at the same time', type: 'number', min: 1, max: 16, step: 1, unit: '' },
    { key: 'retryCount', label: 'Retries of a failed download', type: 'number', min: 0, max: 20, step: 1, unit: 'times' },
    { key: 'retryTime', label: 'Wait between retries', type: 'number', min: 1, max: 60, step: 1, unit: 's' },
    { key: 'addToITunes', label: 'Add downloads to iTunes', type: 'toggle', why: () => NO_ITUNES },
    { key: 'createITunesPlaylist', label: 'Create an iTunes playlist', type: 'toggle', why: () => NO_ITUNES },
  ] },
  { title: 'General', options: [
    { key: 'checkForUpdates', label: 'Check for updates', type: 'toggle' },
  ] },
];
const OPTION_KEYS = ['checkForUpdates', 'maxDownloads', 'addToITunes', 'createITunesPlaylist', 'retryTime', 'retryCount',
  'dsdEnabled', 'dsdFilterEnabled', 'dsdGain', 'tidalQuality', 'upSample', 'bypassMode', 'mqa'];

function optionValue(option, input) {
  if (option.type === 'toggle') return input.checked ? 1 : 0;
  if (option.type === 'number') return Number(input.value);
  return input.value;
}

function sameOption(option, stored, sent) {
  if (option.type === 'toggle') return (stored === true || Number(stored) === 1) === (sent === 1);
  if (option.type === 'number') return Number(stored) === Number(sent);
  return String(stored) === String(sent);
}

function renderOptions(panel, answer) {
  const o = answer && typeof answer === 'object' ? answer : {};
  const inputs = {};
  clear(panel);
  panel.append(el('h3', {}, 'Options'));
  for (const group of OPTION_GROUPS) {
    const box = el('fieldset', { className: 'option-group' }, el('legend', {}, group.title));
    for (const option of group.options) {
      const value = o[option.key];
      const id = `opt-${option.key}`;
      let input;
      let row;
      if (option.type === 'toggle') {
        input = el('input', { type: 'checkbox', id, checked: value === true || Number(value) === 1 });
        row = el('label', { className: 'field toggle' }, input, el('span', {}, option.label));
      } else if (option.type === 'number') {
        input = el('input', { type: 'number', id, min: String(option.min), max: String(option.max), step: String(option.step),
          value: value === undefined ? String(option.min) : String(value) });
        row = el('label', { className: 'field' }, el('span', {}, option.label), input,
          el('span', { className: 'unit' }, option.unit ? `${option.unit} (${option.min}–${option.max})` : `(${option.min}–${option.max})`));
      } else {
        input = el('select', { id });
        for (const [v, words] of option.choices) input.append(el('option', { value: v }, words));
        if (value && !option.choices.some(([v]) => v === value)) input.append(el('option', { value }, value));
        input.value = value || option.choices[0][0];
        row = el('label', { className: 'field' }, el('span', {}, option.label), input);
      }
      inputs[option.key] = { option, input };
      const why = option.why ? option.why(o) : '';
      if (why) {
        input.disabled = true;
        row.classList.add('not-applying');
        row.title = why;
        box.append(row, el('div', { className: 'why-not', id: `${id}-why` }, why));
      } else {
        box.append(row);
      }
    }
    panel.append(box);
  }
  if (o.version) panel.append(el('p', { className: 'note' }, `harbell ${o.version}`));
  const save = el('button', { className: 'btn primary', id: 'save-options' }, 'Save options');
  save.addEventListener('click', async () => {
    const params = {};
    for (const key of OPTION_KEYS) {
      const { option, input } = inputs[key];
      if (option.type === 'number') {
        const n = Number(input.value);
        if (!Number.isFinite(n) || n < option.min || n > option.max) {
          showError(new Error(`${option.label}: give a number from ${option.min} to ${option.max}`));
          input.focus();
          return;
        }
      }
      params[key] = optionValue(option, input);
    }
    try {
      await call('setOptions', params);
    } catch (e) {
      return;
    }
    // Said saved only when the program reads back what was sent.
    let stored;
    try {
      stored = await api.get('getOptions');
    } catch (e) {
      showError(e);
      return;
    }
    const differ = OPTION_KEYS.filter((key) => !sameOption(inputs[key].option, stored && stored[key], params[key]));
    if (differ.length) {
      showError(new Error(`Not taken by the program: ${differ.map((k) => inputs[k].option.label).join(', ')}`));
    } else {
      showInfo('Options saved');
    }
    renderOptions(panel, stored);
  });
  panel.append(el('div', { className: 'row' }, save));
}

// ---------------------------------------------------------------------------------------------
// Purchases: login, stash and downloads

async function showPurchases() {
  const content = setView('purchases', 'Purchases', 'Your purchases and downloads');
  const login = el('form', { className: 'panel', id: 'login-form' },
    el('h3', {}, 'Sign in'),
    el('label', { className: 'field' }, el('span', {}, 'User name'), el('input', { id: 'login-user', autocomplete: 'username' })),
    el('label', { className: 'field' }, el('span', {}, 'Password'), el('input', { id: 'login-pass', type: 'password', autocomplete: 'current-password' })),
    el('div', { className: 'row' }, el('button', { className: 'btn primary', type: 'submit', id: 'login' }, 'Sign in'),
      el('button', { className: 'btn', type: 'button', id: 'logout' }, 'Sign out')),
    el('div', { className: 'note', id: 'login-state' }, ''));
  const stash = el('div', { className: 'panel', id: 'stash' }, el('h3', {}, 'Your purchases'));
  const downloads = el('div', { className: 'panel', id: 'downloads' }, el('h3', {}, 'Downloads'));
  content.append(login, stash, downloads);
  login.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const user = $('login-user').value.trim();
    if (!user || !$('login-pass').value) {
      $('login-state').textContent = 'Give your user name and password.';
      return;
    }
    $('login-state').textContent = 'Signing in…';
    try {
      await api.get('login', { username: user, password: $('login-pass').value, which: 'tavo' });
      $('login-pass').value = '';
      await showLogin();
      loadStash(stash);
      loadDownloads(downloads);
    } catch (e) {
      if (e.status === 503) loadStash(stash);
      $('login-state').textContent = e.status === 503 ? explainPurchases(e)
        : e.status === 400 ? 'Give your user name and password.'
          : e.status === 401 ? 'Not signed in: the user name or the password was not accepted. Check both and sign in again.'
            : `Not signed in. ${explain(e)}`;
    }
  });
  $('logout').addEventListener('click', async () => {
    // Signing out when nobody is signed in says so, rather than "Signed out".
    let signedIn = false;
    try {
      const answer = await api.get('getLogin');
      signedIn = !!(answer && typeof answer === 'object' && answer.username);
    } catch (e) { /* nobody, as far as the page can tell */ }
    if (!signedIn) {
      $('login-state').textContent = 'Nobody was signed in.';
      return;
    }
    try {
      await call('logout');
      $('login-state').textContent = 'Signed out';
      loadStash(stash);
    } catch (e) { /* shown */ }
  });
  await showLogin();
  loadStash(stash);
  loadDownloads(downloads);
}

async function showLogin() {
  let text;
  try {
    text = describeLogin(await api.get('getLogin'));
  } catch (e) {
    text = e.status === 503 ? explainPurchases(e) : 'Not signed in';
  }
  if ($('login-state')) $('login-state').textContent = text;
}

// A 503 of the purchases routes: either no purchases service is set up in this harbell (trying
// again will not help) or the service does not answer now (it may later).
function explainPurchases(e) {
  if (/not configured/i.test((e && e.text) || '')) state.purchasesUnconfigured = true;
  if (state.purchasesUnconfigured) {
    return 'Purchases are not set up in this harbell: the Tavo service is not configured, so there is nothing to sign in to.';
  }
  return 'The purchases service does not answer; try again later.';
}

function describeLogin(answer) {
  const name = answer && typeof answer === 'object' ? answer.username : '';
  return name ? `Signed in as ${name}` : 'Not signed in';
}

// The stash answer is the purchases service's own reply: {"Response": {"passes": [...]}}.
function stashPasses(answer) {
  const response = answer && typeof answer === 'object' ? answer.Response : null;
  return asArray(response && response.passes).filter((p) => p && typeof p === 'object');
}

// Each list keeps only the answer of its latest request: a sign-in asks again while the view's
// first request may still be on its way.
const latest = { stash: 0, downloads: 0 };

async function loadStash(panel) {
  const asked = ++latest.stash;
  let answer;
  try {
    answer = await api.get('getStash');
  } catch (e) {
    if (asked !== latest.stash) return;
    clear(panel);
    panel.append(el('h3', {}, 'Your purchases'), el('p', { className: 'empty' },
      e.status === 503 ? explainPurchases(e) : 'Sign in to see your purchases.'));
    return;
  }
  if (asked !== latest.stash) return;
  const passes = stashPasses(answer);
  clear(panel);
  panel.append(el('h3', {}, 'Your purchases'));
  if (!passes.length) {
    panel.append(el('p', { className: 'empty' }, 'No purchases.'));
    return;
  }
  for (const p of passes) {
    const sku = p.skuId !== undefined ? String(p.skuId) : '';
    const title = p.showTitle || p.albumTitle || p.trackTitle || `Purchase ${sku}`;
    const detail = [p.artistName, p.format, p.venue].filter(Boolean).join(' · ');
    const get = el('button', { className: 'btn small', disabled: !sku }, 'Download');
    get.addEventListener('click', async () => {
      get.disabled = true;
      try {
        await call('addDownload', { sku, url: '', title, mediaId: sku });
        showInfo(`"${title}" queued for download`);
        loadDownloads($('downloads'));
      } catch (e) { get.disabled = false; }
    });
    const row = el('div', { className: 'purchase' }, el('div', { className: 'purchase-text' },
      el('div', { className: 'purchase-title' }, title), el('div', { className: 'card-sub' }, detail)), get);
    row.dataset.sku = sku;
    panel.append(row);
  }
}

// Download states of the status answer.
const DOWNLOAD_STATE = { 0: 'Waiting', 1: 'Queued', 2: 'Downloading', 3: 'Paused', 4: 'Done', 5: 'Cancelled', 6: 'Failed' };

let downloadTimer = null;
async function loadDownloads(panel) {
  clearTimeout(downloadTimer);
  if (!panel) return;
  const asked = ++latest.downloads;
  let status;
  try {
    status = await api.get('getDownloadStatus');
  } catch (e) {
    if (asked !== latest.downloads) return;
    clear(panel);
    panel.append(el('h3', {}, 'Downloads'), el('p', { className: 'empty' }, e.status === 503 ? explainPurchases(e) : explain(e)));
    return;
  }
  if (asked !== latest.downloads) return;
  // One object per purchase: {mediaId, percentComplete, state, hasBeenDownloaded, tracks: [...]}.
  const purchases = asArray(status).filter((d) => d && typeof d.mediaId === 'string' && d.mediaId !== '');
  clear(panel);
  panel.append(el('h3', {}, 'Downloads'));
  if (!purchases.length) panel.append(el('p', { className: 'empty' }, 'No downloads.'));
  let running = false;
  for (const d of purchases) {
    const tracks = asArray(d.tracks);
    const pct = Math.max(0, Math.min(100, Number(d.percentComplete) || 0));
    const names = tracks.map((t) => t && t.itemName).filter(Boolean);
    const title = names.length ? (names.length > 1 ? `${names[0]} and ${names.length - 1} more` : names[0]) : d.mediaId;
    const word = DOWNLOAD_STATE[d.state] || `State ${d.state}`;
    const downloading = d.state === 2;
    const paused = d.state === 3;
    const finished = d.state === 4 || d.hasBeenDownloaded === true;
    running = running || downloading;
    const row = el('div', { className: 'download' },
      el('div', { className: 'download-title', title }, title),
      el('div', { className: 'progress' }, el('div', { className: 'progress-fill', style: `width:${pct}%` })),
      el('div', { className: 'download-state' }, `${word} · ${Math.round(pct)}%`));
    row.dataset.mediaId = d.mediaId;
    row.dataset.state = String(d.state);
    const actions = el('div', { className: 'download-actions' });
    row.append(actions);
    // Every verb names its purchase: without one, start would start every download.
    for (const [route, text, enabled] of [['startDownload', 'Start', !downloading && !paused && !finished],
      ['pauseDownload', 'Pause', downloading], ['resumeDownload', 'Resume', paused],
      ['cancelDownload', 'Cancel', !finished && d.state !== 5]]) {
      const b = el('button', { className: `btn small ${route}`, disabled: !enabled }, text);
      b.addEventListener('click', async () => {
        b.disabled = true;
        try {
          await call(route, { sku: d.mediaId });
        } catch (e) { /* shown */ }
        loadDownloads(panel);
      });
      actions.append(b);
    }
    panel.append(row);
  }
  if (state.view === 'purchases' && purchases.length) downloadTimer = setTimeout(() => loadDownloads(panel), running ? 1000 : 3000);
}

// ---------------------------------------------------------------------------------------------
// Pairing remotes. Only this page on this machine may see the remotes that ask and pair them (the
// service refuses any other client): the user types the code the remote shows, which proves that
// the remote in hand is the one paired. The texts are those of the program's pairing window.

const PAIR = {
  title: 'Pair Remote for iPhone or iPad',
  launch: 'Launch the remote app and type the code it shows.',
  pairing: 'Pairing...',
  invalid: 'Invalid Code',
  paired: 'Click on Disconnect to close connection',
  connected: 'Click on Disconnect to close connection or change devices',
  disconnect: 'Disconnect from Remote',
  pick: 'Two remotes show this code: pick the one whose address is yours',
  crowded: (more) => `${count(more, 'more waiting remote')} ${more === 1 ? 'is' : 'are'} not listed: strangers ` +
    'are crowding the list. Type the code your remote shows: it is paired all the same.',
};
const pairingWatch = { looked: 0, waiting: '', answer: null };
// The longest code the page takes: every code of up to 9 digits is a whole number the service reads.
const CODE_DIGITS = 9;

function textButton(text, title, cls, onClick) {
  const b = el('button', { className: cls, title, type: 'button' }, text);
  b.addEventListener('click', (ev) => { ev.stopPropagation(); onClick(); });
  return b;
}

function remoteLabel(remote) {
  const name = remote.name || 'A remote';
  return remote.address ? `${name} (${remote.address})` : name;
}

// "Connected to A", "Connected to A, and B".
function connectedText(paired) {
  return `Connected to ${paired.map((r) => r.name || 'a remote').join(', and ')}`;
}

// Looked at with the heartbeat, every few seconds: a remote that newly asks is announced wherever
// the user is, with a way to the pairing view.
async function lookForPairing() {
  if (Date.now() - pairingWatch.looked < 3000) return;
  pairingWatch.looked = Date.now();
  let answer;
  try {
    answer = await api.get('pairing', {}, 5000);
  } catch (e) {
    return; // the heartbeat says when the service is away
  }
  const waiting = asArray(answer && answer.waiting);
  const seen = JSON.stringify(waiting) + (answer && answer.more ? `+${answer.more}` : '');
  const before = pairingWatch.answer;
  pairingWatch.answer = answer;
  if (seen === pairingWatch.waiting) return;
  pairingWatch.waiting = seen;
  showPairingNotice(waiting, answer && answer.more);
  const field = $('pair-code');
  if (state.view === 'pairing' && before && (!field || !field.value)) renderPairing(answer);
}

// The remotes that ask to be paired share one notice, however many they are, so that it never
// takes the room of the view; it stays while any of them still asks.
const NOTICE_NAMES = 3;

function showPairingNotice(waiting, more) {
  const old = $('pairing-notice');
  if (!waiting.length) {
    if (old) old.remove();
    return;
  }
  const names = waiting.map(remoteLabel);
  const lines = names.slice(0, NOTICE_NAMES).map((name) => el('div', { className: 'notice-line' }, `${name} asks to be paired`));
  const others = names.length - Math.min(names.length, NOTICE_NAMES) + (Number(more) || 0);
  if (others > 0) lines.push(el('div', { className: 'notice-line' }, `and ${count(others, 'more remote')}`));
  const open = textButton('Pair', PAIR.title, 'btn small', () => showPairing());
  const box = el('div', { className: 'toast info pairing-notice', role: 'status', id: 'pairing-notice' },
    el('div', { className: 'notice-text' }, ...lines), open);
  box.dataset.pairing = names.join('\n');
  if (old) old.replaceWith(box);
  else $('toasts').prepend(box);
}

// The notice shows only the remotes that still ask.
function dropPairingNotices(answer) {
  if ($('pairing-notice')) showPairingNotice(asArray(answer && answer.waiting), answer && answer.more);
}

async function showPairing(message) {
  setView('pairing', PAIR.title);
  try {
    pairingWatch.answer = await api.get('pairing');
  } catch (e) {
    if (state.view === 'pairing') $('content').append(el('p', { className: 'empty' }, explain(e)));
    return;
  }
  dropPairingNotices(pairingWatch.answer);
  if (state.view === 'pairing') renderPairing(pairingWatch.answer, message);
}

function renderPairing(answer, message) {
  const content = $('content');
  clear(content);
  const waiting = asArray(answer && answer.waiting);
  const paired = asArray(answer && answer.paired);
  const status = el('p', { id: 'pair-status' }, paired.length ? connectedText(paired) : PAIR.launch);
  const line = el('p', { id: 'pair-message', className: 'notice' }, message || (paired.length ? PAIR.connected : ''));
  const panel = el('div', { className: 'panel', id: 'pairing' }, status);
  const more = Number(answer && answer.more) || 0;
  if (more > 0) panel.append(el('p', { id: 'pair-crowded', className: 'notice' }, PAIR.crowded(more)));
  // An address that shows several remotes (a device announcing code after code) is turned away
  // whole, once, before its remotes.
  const perAddress = new Map();
  for (const remote of waiting) perAddress.set(remote.address, (perAddress.get(remote.address) || 0) + 1);
  for (const [address, n] of perAddress) {
    if (n < 2) continue;
    const away = textButton(`Turn away all ${n} from ${address}`, `Turn away every remote of ${address}`, 'btn', async () => {
      try {
        await call('pairing/dismiss', { address, all: 1 });
      } catch (e) { /* shown */ }
      showPairing();
    });
    away.dataset.dismissAddress = address;
    panel.append(el('div', { className: 'row wrap' }, away));
  }
  for (const remote of waiting) {
    // A remote the user does not know (or a flood of them) is turned away here.
    const dismiss = textButton('Dismiss', 'Dismiss', 'btn', async () => {
      try {
        await call('pairing/dismiss', { address: remote.address, name: remote.name });
      } catch (e) { /* shown */ }
      showPairing();
    });
    dismiss.dataset.dismiss = `${remote.address} ${remote.name}`;
    panel.append(el('div', { className: 'row wrap waiting-remote' },
      el('span', {}, `${remoteLabel(remote)} asks to be paired`), dismiss));
  }
  // Two remotes at most, as in the program's window.
  if (paired.length < 2) {
    // Remotes show codes of 4 or 6 digits (the service takes any whole number up to 9 digits): the
    // code is sent whole, with the Pair button or Enter, never cut to a length the page guesses.
    const field = el('input', {
      id: 'pair-code', type: 'text', inputMode: 'numeric', maxLength: CODE_DIGITS, autocomplete: 'off',
      placeholder: 'Code on the remote', pattern: '[0-9]*',
    });
    const pair = textButton('Pair', 'Pair', 'btn primary', () => pairWith(field, line));
    pair.id = 'pair-button';
    field.addEventListener('input', () => {
      const digits = field.value.replace(/[^0-9]/g, '').slice(0, CODE_DIGITS);
      if (digits !== field.value) field.value = digits;
    });
    field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') pairWith(field, line); });
    panel.append(el('div', { className: 'row wrap' }, field, pair));
  }
  for (const remote of paired) {
    const off = textButton(PAIR.disconnect, PAIR.disconnect, 'btn danger', async () => {
      try {
        await call('pairing/disconnect', { code: remote.code });
      } catch (e) { /* shown */ }
      showPairing();
    });
    off.dataset.unpair = String(remote.code);
    panel.append(el('div', { className: 'row wrap paired-remote' }, el('span', {}, remoteLabel(remote)), off));
  }
  panel.append(line);
  content.append(panel);
}

async function pairWith(field, line) {
  const code = field.value.trim();
  if (!/^[0-9]+$/.test(code)) {
    line.textContent = 'Type the code the remote shows, in digits.';
    return;
  }
  line.textContent = PAIR.pairing;
  let answer;
  try {
    answer = await api.get('pairing/accept', { code });
  } catch (e) {
    if (e instanceof ServiceError && e.status === 400) {
      line.textContent = PAIR.invalid;
      field.value = '';
    } else {
      line.textContent = explain(e);
    }
    return;
  }
  const choose = asArray(answer && answer.choose);
  if (choose.length) offerPick(code, choose, line);
  else showPairing(PAIR.paired);
}

// More than one address announced the code typed: nothing is paired until the user picks the
// remote whose address is theirs (another device may have announced the same code first).
function offerPick(code, choose, line) {
  for (const old of document.querySelectorAll('.pick-remote')) old.remove();
  line.textContent = PAIR.pick;
  const rows = choose.map((remote) => {
    const pick = textButton(`Pair ${remoteLabel(remote)}`, `Pair the remote at ${remote.address}`, 'btn primary', async () => {
      line.textContent = PAIR.pairing;
      try {
        await api.get('pairing/accept', { code, address: remote.address });
      } catch (e) {
        line.textContent = e instanceof ServiceError && e.status === 400 ? PAIR.invalid : explain(e);
        return;
      }
      showPairing(PAIR.paired);
    });
    pick.dataset.pick = remote.address;
    return el('div', { className: 'row wrap pick-remote' }, pick);
  });
  line.before(...rows);
}

// ---------------------------------------------------------------------------------------------
// Start

function bindNavigation() {
  for (const link of document.querySelectorAll('#nav [data-view]')) {
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      goTo(link.dataset.view);
    });
  }
}

// Sections the status poll delivers that the page keeps.
function takeSections(sections) {
  const playback = sections.playback;
  if (playback && Number.isInteger(playback.playbackmode)) {
    state.mode = playback.playbackmode;
    updateModeButtons();
  }
  const settings = sections.settings;
  if (settings && settings.outputdevices) takeOutputs(settings.outputdevices);
}

// State follows the service: the status poll says when something changed, the heartbeat says what.
// While playing, the state changes all the time and every poll is answered at once: the page looks
// at most twice a second, which keeps it (and the browser drawing it) light. While the service is
// away, the poll waits: the heartbeat alone looks for it.
async function followStatus() {
  for (;;) {
    if (!state.connected) {
      await sleep(500);
      continue;
    }
    let sections;
    try {
      sections = await api.waitForChange();
    } catch (e) {
      refreshHeartbeat();
      await sleep(1000);
      continue;
    }
    if (sections) {
      takeSections(sections);
      refreshHeartbeat();
      await sleep(500);
    } else if (state.playState !== PLAY.playing) {
      // Idle: a change made meanwhile stays flagged in the service, so the next poll still sees it.
      await sleep(1000);
    }
  }
}

// The wait after the n-th failed attempt: quick at first, then every few seconds, never faster.
function backoff(failures) {
  return Math.min(5000, 500 * 2 ** Math.min(failures, 4));
}

async function start() {
  bindNavigation();
  bindTransport();
  bindEqualiser();
  setConnected(false);
  if (!api.key) {
    showKeyProblem(KEY_MISSING);
    return;
  }
  let failures = 0;
  while ((await api.findPort()) === null) {
    showRefusal();
    await sleep(backoff(failures++));
  }
  await refreshHeartbeat();
  // The position moves only while playing; otherwise the status poll says when to look again, and
  // a slow heartbeat only notices a service that went away. Once it has gone, the page looks for
  // it again with a growing pause, one request at a time.
  (function beat() {
    let wait = 5000;
    if (heartbeatFailures > 0) wait = backoff(heartbeatFailures - 1);
    else if (state.playState === PLAY.playing) wait = 1000;
    setTimeout(async () => {
      if (heartbeatFailures > 0) {
        // The program may have come back on another port of its range (its own was taken).
        const found = await api.findPort();
        showRefusal();
        if (found === null) {
          ++heartbeatFailures;
          beat();
          return;
        }
      }
      await refreshHeartbeat();
      beat();
    }, wait);
  })();
  followStatus();
  loadEqualiser();
  await loadMode();
  showList('albums');
  document.body.dataset.ready = '1';
}

start();
})();
