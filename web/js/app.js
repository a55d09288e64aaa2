// The player's page: library browsing, now playing, transport, equaliser, scanning, playlists,
// output and purchases, all through the program's REST service.
(function () {
'use strict';

const { Api } = window.HarbellApi;
const { el, clear, formatTime, artworkUrl, findTracks, asArray } = window.HarbellUi;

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

const state = {
  view: null,
  heartbeat: null,
  playState: 0,
  currentTrackUuid: '',
  trackLength: 0,
  mode: MODE.normal,
  seeking: false,
  volumeDragging: false,
  playlists: [],
};

const $ = (id) => document.getElementById(id);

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
  muted: svg('<path fill="currentColor" d="M4 9h4l5-4v14l-5-4H4z"/><path fill="none" stroke="currentColor" stroke-width="2" d="M16 9l6 6M22 9l-6 6"/>'),
};

// ---------------------------------------------------------------------------------------------
// Errors the service returns, shown where the user sees them.

function showError(error) {
  const text = error && error.message ? error.message : String(error);
  const box = el('div', { className: 'toast error', role: 'alert' }, text);
  $('toasts').appendChild(box);
  setTimeout(() => box.remove(), 8000);
}

function showInfo(text) {
  const box = el('div', { className: 'toast info' }, text);
  $('toasts').appendChild(box);
  setTimeout(() => box.remove(), 4000);
}

async function call(route, params) {
  try {
    return await api.get(route, params);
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

function setView(name, title, subtitle) {
  state.view = name;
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

// One page of a local-library list; only this page is fetched and drawn.
async function showList(name, index = 0) {
  const list = LISTS[name];
  const content = setView(name, list.title);
  const sort = name === 'albums' ? 2 : 1;
  let answer;
  try {
    answer = await api.get('getLibrary', { id: list.id, index, count: PAGE_SIZE, sortBy: sort, reverseSort: 0 });
  } catch (e) {
    showError(e);
    content.append(el('p', { className: 'empty' }, `The library could not be read: ${e.message}`));
    return;
  }
  if (state.view !== name) return;
  const items = asArray(answer && answer.tracks).filter((i) => i && i.id);
  const total = answer && Number.isFinite(answer.itemCount) ? answer.itemCount : items.length;
  $('view-subtitle').textContent = `${total} ${list.title.toLowerCase()}`;
  pager(total, index, (i) => showList(name, i));
  if (name === 'playlists') {
    const name = el('input', { id: 'new-playlist-name', className: 'text', placeholder: 'New playlist name' });
    const create = el('button', { className: 'btn primary', id: 'new-playlist' }, 'Create playlist');
    const make = () => { if (name.value.trim()) createPlaylist(name.value.trim()); };
    create.addEventListener('click', make);
    name.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') make(); });
    $('view-tools').append(name, create);
  }
  if (items.length === 0) {
    content.append(el('p', { className: 'empty' }, name === 'playlists'
      ? 'No playlists yet.' : 'Nothing here yet. Add a music folder to fill the library.'));
    return;
  }
  if (name === 'tracks') {
    content.append(trackTable(items, { playFrom: (t) => playItem(t.id, '') , index }));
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
    play.addEventListener('click', (ev) => { ev.stopPropagation(); playItem(item.id, item.id); });
    const sub = kind === 'artist' ? `${item.albumcount || 0} albums`
      : kind === 'playlist' ? `${item.trackcount || 0} tracks` : (item.artistname || '');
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

function trackTable(tracks, options = {}) {
  const table = el('table', { className: 'tracks' });
  const head = el('tr', {}, el('th', { className: 'num' }, '#'), el('th', {}, 'Title'), el('th', {}, 'Artist'),
    el('th', {}, 'Album'), el('th', { className: 'time' }, 'Time'), el('th', { className: 'actions' }, ''));
  table.append(el('thead', {}, head));
  const body = el('tbody');
  tracks.forEach((track, i) => {
    const row = el('tr', { className: 'track' });
    row.dataset.id = track.id;
    if (track.id === state.currentTrackUuid) row.classList.add('playing');
    const actions = el('td', { className: 'actions' });
    const add = el('button', { className: 'icon add-to-playlist', title: 'Add to playlist' }, '+');
    add.addEventListener('click', (ev) => { ev.stopPropagation(); chooseplaylist(track, add); });
    actions.append(add);
    for (const extra of options.extraActions || []) actions.append(extra(track, i));
    row.append(el('td', { className: 'num' }, String((options.index || 0) + i + 1)),
      el('td', { className: 'title' }, track.name || ''),
      el('td', {}, track.artistname || ''), el('td', {}, track.albumname || ''),
      el('td', { className: 'time' }, formatTime(track.duration)), actions);
    row.addEventListener('dblclick', () => options.playFrom && options.playFrom(track, i));
    const play = el('button', { className: 'icon row-play', title: 'Play' }, '▶');
    play.addEventListener('click', (ev) => { ev.stopPropagation(); options.playFrom && options.playFrom(track, i); });
    row.firstChild.append(play);
    body.append(row);
  });
  table.append(body);
  return table;
}

async function showAlbum(item, kind) {
  const content = setView(kind === 'playlist' ? 'playlist' : 'album', item.name || 'Album',
    kind === 'playlist' ? 'Playlist' : (item.artistname || ''));
  let answer;
  try {
    answer = await api.get('library/album', { id: item.id, index: 0, count: 100000, sortBy: kind === 'playlist' ? 0 : 1 });
  } catch (e) {
    showError(e);
    return;
  }
  const tracks = findTracks(answer);
  const header = el('div', { className: 'detail-header' });
  const total = tracks.reduce((sum, t) => sum + (t.duration || 0), 0);
  const playAll = el('button', { className: 'btn primary', id: 'play-all' }, '▶ Play');
  playAll.addEventListener('click', () => playItem(tracks.length ? tracks[0].id : item.id, item.id));
  const tools = el('div', { className: 'detail-tools' }, playAll);
  if (kind === 'playlist') {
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
  }
  header.append(artwork(item, 'detail-art'),
    el('div', { className: 'detail-info' },
      el('div', { className: 'detail-kind' }, kind === 'playlist' ? 'PLAYLIST' : 'ALBUM'),
      el('h2', {}, item.name || ''), el('div', { className: 'detail-sub' }, item.artistname || ''),
      el('div', { className: 'detail-sub' }, `${tracks.length} tracks · ${formatTime(total)}`), tools));
  const extra = [];
  if (kind === 'playlist') {
    const move = (track, i, delta) => async () => {
      const to = i + delta;
      if (to < 0 || to >= tracks.length) return;
      try {
        await call('moveItemInPlaylist', { playlistUuid: item.id, itemUuid: track.id, toPosition: to });
        showAlbum(item, kind);
      } catch (e) { /* shown */ }
    };
    extra.push((track, i) => button('↑', 'Move up', 'move-up', move(track, i, -1)));
    extra.push((track, i) => button('↓', 'Move down', 'move-down', move(track, i, 1)));
    extra.push((track) => button('✕', 'Remove from playlist', 'remove', async () => {
      try {
        await call('removeItemFromPlaylist', { playlistUuid: item.id, itemUuid: track.id });
        showAlbum(item, kind);
      } catch (e) { /* shown */ }
    }));
  }
  content.append(header, tracks.length
    ? trackTable(tracks, { playFrom: (t) => playItem(t.id, item.id), extraActions: extra })
    : el('p', { className: 'empty' }, 'No tracks.'));
}

function button(text, title, cls, onClick) {
  const b = el('button', { className: `icon ${cls}`, title }, text);
  b.addEventListener('click', (ev) => { ev.stopPropagation(); onClick(); });
  return b;
}

async function showArtist(item) {
  const content = setView('artist', item.name || 'Artist', 'Artist');
  let answer;
  try {
    answer = await api.get('library/artist', { id: item.id, index: 0, count: 1000, sortBy: 2 });
  } catch (e) {
    showError(e);
    return;
  }
  const albums = [];
  (function collect(v) {
    if (Array.isArray(v)) v.forEach(collect);
    else if (v && typeof v === 'object') {
      if (v.id && v.trackcount !== undefined) albums.push(v);
      else Object.values(v).forEach(collect);
    }
  })(answer);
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
    box.append(kind === 'track' ? trackTable(items, { playFrom: (t) => playItem(t.id, '') }) : grid(items, kind));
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

async function createPlaylist(given) {
  const name = typeof given === 'string' ? given : window.prompt('Name of the new playlist', 'New Playlist');
  if (!name) return null;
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

async function chooseplaylist(track, anchor) {
  document.querySelectorAll('.menu').forEach((m) => m.remove());
  const lists = await loadPlaylists();
  const menu = el('div', { className: 'menu' });
  const pick = async (playlist) => {
    menu.remove();
    try {
      await call('addItemToPlaylist', { playlistUuid: playlist.id, itemUuid: track.id });
      showInfo(`Added to "${playlist.name}"`);
    } catch (e) { /* shown */ }
  };
  for (const p of lists) {
    const entry = el('button', { className: 'menu-item' }, p.name);
    entry.addEventListener('click', () => pick(p));
    menu.append(entry);
  }
  const fresh = el('button', { className: 'menu-item new' }, 'New playlist…');
  fresh.addEventListener('click', async () => {
    menu.remove();
    const created = await createPlaylist();
    const lists2 = created ? [created] : (await loadPlaylists());
    const target = created || lists2[lists2.length - 1];
    if (target) pick(target);
  });
  menu.append(fresh);
  const r = anchor.getBoundingClientRect();
  menu.style.top = `${Math.min(r.bottom, window.innerHeight - 240)}px`;
  menu.style.left = `${Math.max(8, r.right - 220)}px`;
  document.body.append(menu);
  setTimeout(() => document.addEventListener('click', () => menu.remove(), { once: true }), 0);
}

// ---------------------------------------------------------------------------------------------
// Playback

async function playItem(uuid, parentuuid) {
  const params = parentuuid
    ? { uuid, play: 1, sortBy: '', reverseSort: 0, parentuuid }
    : { uuid, play: 1 };
  await act('setPlaybackItem', params);
  refreshSoon();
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

function renderNowPlaying(hb) {
  const ps = (hb && hb.playState) || {};
  state.playState = ps.playState || 0;
  state.currentTrackUuid = ps.currentTrackUuid || '';
  state.trackLength = ps.trackLength || 0;
  $('np-title').textContent = ps.currentTrackName || 'Nothing playing';
  $('np-artist').textContent = [ps.currentArtistName, ps.currentAlbumName].filter(Boolean).join(' — ');
  const art = $('np-art');
  const url = ps.currentArtwork ? artworkUrl({ artwork: ps.currentArtwork }) : 'img/cover.svg';
  if (art.dataset.src !== url) {
    art.dataset.src = url;
    art.src = url;
  }
  const playing = state.playState === PLAY.playing;
  $('btn-play').innerHTML = playing ? ICONS.pause : ICONS.play;
  $('btn-play').title = playing ? 'Pause' : 'Play';
  $('btn-play').dataset.state = playing ? 'playing' : (state.playState === PLAY.paused ? 'paused' : 'stopped');
  $('np-position').textContent = formatTime(ps.playPosition || 0);
  $('np-duration').textContent = formatTime(state.trackLength);
  if (!state.seeking) {
    const seek = $('seek');
    seek.max = String(Math.max(1, state.trackLength));
    seek.value = String(ps.playPosition || 0);
    seek.disabled = !state.currentTrackUuid;
  }
  if (hb.volume && !state.volumeDragging) {
    $('volume').value = String(hb.volume.volumeLevel);
    $('volume-value').textContent = String(hb.volume.volumeLevel);
  }
  if (hb.mute) {
    const muted = !!hb.mute.muteState;
    $('btn-mute').classList.toggle('on', muted);
    $('btn-mute').innerHTML = muted ? ICONS.muted : ICONS.volume;
    $('btn-mute').dataset.muted = muted ? '1' : '0';
  }
  if (hb.eq) {
    $('eq-enable').checked = !!hb.eq.enable;
    const select = $('eq-preset');
    if (select.options.length && document.activeElement !== select) select.value = String(hb.eq.preset);
  }
  $('status-msg').textContent = hb.msg || '';
  for (const row of document.querySelectorAll('tr.track')) {
    row.classList.toggle('playing', row.dataset.id === state.currentTrackUuid);
  }
  const changed = ['TracksChanged', 'AlbumsChanged', 'ArtistsChanged', 'PlaylistsChanged'].some((k) => hb[k]);
  if (changed && LISTS[state.view]) showList(state.view, 0);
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
      renderNowPlaying(hb);
      setConnected(true);
    }
  } catch (e) {
    setConnected(false, e.message);
    // The program may have been restarted on another port of its range: look for it again, every
    // other failed heartbeat (not on each one: a search tries ten ports).
    if (++heartbeatFailures % 2 === 0 && (await api.findPort()) !== null) {
      heartbeatFailures = 0;
      setConnected(true);
      if (LISTS[state.view]) showList(state.view, 0);
    }
  } finally {
    heartbeatBusy = false;
  }
}

function setConnected(up, why) {
  const box = $('connection');
  const text = up ? `Connected · port ${api.port}` : `Not connected${why ? `: ${why}` : ''}`;
  if (box.textContent === text && box.classList.contains(up ? 'up' : 'down')) return; // nothing to repaint
  box.classList.toggle('up', up);
  box.classList.toggle('down', !up);
  box.textContent = text;
}

function updateModeButtons() {
  $('btn-shuffle').classList.toggle('on', state.mode === MODE.shuffle);
  $('btn-repeat').classList.toggle('on', state.mode === MODE.repeatAll || state.mode === MODE.repeatOne);
  $('btn-repeat').innerHTML = state.mode === MODE.repeatOne ? ICONS.repeatOne : ICONS.repeat;
}

async function setMode(mode) {
  state.mode = mode;
  updateModeButtons();
  await act('playback/mode', { mode });
}

function bindTransport() {
  for (const [id, icon] of [['btn-play', 'play'], ['btn-prev', 'prev'], ['btn-next', 'next'], ['btn-shuffle', 'shuffle'],
    ['btn-repeat', 'repeat'], ['btn-mute', 'volume']]) {
    $(id).innerHTML = ICONS[icon];
  }
  $('btn-play').addEventListener('click', () => setPlayState(state.playState === PLAY.playing ? PLAY.paused : PLAY.playing));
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
    if (ev.key === ' ' && !['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON'].includes(document.activeElement.tagName)) {
      ev.preventDefault();
      $('btn-play').click();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Equaliser (in the bottom bar)

async function loadEqualiser() {
  try {
    const presets = asArray(await api.get('getEQPresetList'));
    const select = $('eq-preset');
    clear(select);
    for (const p of presets) select.append(el('option', { value: String(p.id) }, p.name));
    const current = await api.get('getEQ');
    if (current && typeof current === 'object') {
      $('eq-enable').checked = !!current.enable;
      if (current.preset !== undefined) select.value = String(current.preset);
    }
  } catch (e) {
    showError(e);
  }
}

function bindEqualiser() {
  const apply = async () => {
    await act('setEQ', { enable: $('eq-enable').checked ? 'true' : 'false', preset: $('eq-preset').value || 0 });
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
  const folder = el('div', { className: 'note', id: 'music-folder' }, '');
  content.append(el('div', { className: 'panel' },
    el('p', {}, 'The program asks for a folder (or a file) and adds its music to the library.'),
    el('div', { className: 'row' }, add, rescan, cancel), folder, bar, label));
  add.addEventListener('click', async () => {
    try {
      const answer = await call('addToLibrary');
      if (answer && typeof answer === 'object') {
        const path = answer.location || answer.path || Object.values(answer).find((v) => typeof v === 'string');
        if (path) folder.textContent = `Added: ${path}`;
      }
      watchScan();
    } catch (e) { /* shown */ }
  });
  rescan.addEventListener('click', async () => {
    try {
      await call('scan', { which: 'local', from: 'page' });
      watchScan();
    } catch (e) { /* shown */ }
  });
  cancel.addEventListener('click', () => act('scanCancel', { which: 'local', from: 'page' }));
  watchScan();
}

let scanTimer = null;
function watchScan() {
  clearTimeout(scanTimer);
  const step = async () => {
    let answer;
    try {
      answer = await api.get('scanGetProgress', { which: 'local', from: 'page' });
    } catch (e) {
      return;
    }
    const percent = answer && typeof answer === 'object' ? Number(answer.percent ?? answer.progress ?? 0) : 0;
    const status = answer && typeof answer === 'object' ? (answer.status || answer.message || '') : '';
    const pct = Math.max(0, Math.min(100, percent <= 1 && percent > 0 ? percent * 100 : percent));
    const fill = $('scan-fill');
    if (fill) fill.style.width = `${pct}%`;
    const label = $('scan-status');
    if (label) label.textContent = status ? `${status} ${Math.round(pct)}%` : (pct ? `${Math.round(pct)}%` : 'Idle');
    $('scan-indicator').textContent = status && pct < 100 ? `Scanning ${Math.round(pct)}%` : '';
    if (state.view === 'add' || (status && pct < 100)) scanTimer = setTimeout(step, 500);
  };
  step();
}

// ---------------------------------------------------------------------------------------------
// Output device and options

async function showOutput() {
  const content = setView('output', 'Output & options');
  const devicePanel = el('div', { className: 'panel', id: 'devices' }, el('h3', {}, 'Output device'));
  const optionsPanel = el('div', { className: 'panel', id: 'options' }, el('h3', {}, 'Options'));
  content.append(devicePanel, optionsPanel);
  try {
    const devices = await api.get('getDevices');
    renderDevices(devicePanel, devices);
  } catch (e) {
    showError(e);
  }
  try {
    const options = await api.get('getOptions');
    renderOptions(optionsPanel, options);
  } catch (e) {
    showError(e);
  }
}

function renderDevices(panel, answer) {
  const d = answer && typeof answer === 'object' ? answer : {};
  const list = asArray(d.devices || d.deviceList || d.outputDevices);
  const names = list.map((x) => (typeof x === 'string' ? x : x.name || x.deviceName)).filter(Boolean);
  const current = d.currentDevice || '';
  const select = el('select', { id: 'device-select' });
  for (const n of names.length ? names : [current]) select.append(el('option', { value: n }, n));
  select.value = current;
  const field = (label, key) => el('label', { className: 'field' }, el('span', {}, label),
    el('input', { id: `device-${key}`, value: d[key] !== undefined ? String(d[key]) : '' }));
  const apply = el('button', { className: 'btn primary' }, 'Apply');
  apply.addEventListener('click', async () => {
    try {
      const reply = await call('setDevice', {
        currentDevice: select.value, currentChannels: $('device-currentChannels').value,
        currentSampleRate: $('device-currentSampleRate').value, currentBufferSize: $('device-currentBufferSize').value,
      });
      renderDevices(panel, reply);
      showInfo('Output device set');
    } catch (e) { /* shown */ }
  });
  const windowBtn = el('button', { className: 'btn' }, 'Audio settings window');
  windowBtn.addEventListener('click', () => act('deviceWindow'));
  clear(panel);
  panel.append(el('h3', {}, 'Output device'), el('label', { className: 'field' }, el('span', {}, 'Device'), select),
    field('Channels', 'currentChannels'), field('Sample rate', 'currentSampleRate'), field('Buffer size', 'currentBufferSize'),
    el('div', { className: 'row' }, apply, windowBtn));
}

const OPTION_KEYS = ['checkForUpdates', 'maxDownloads', 'addToITunes', 'createITunesPlaylist', 'retryTime', 'retryCount',
  'dsdEnabled', 'dsdFilterEnabled', 'dsdGain', 'tidalQuality', 'upSample', 'bypassMode', 'mqa'];

function renderOptions(panel, answer) {
  const o = answer && typeof answer === 'object' ? answer : {};
  const inputs = {};
  clear(panel);
  panel.append(el('h3', {}, 'Options'));
  const grid2 = el('div', { className: 'options-grid' });
  for (const key of OPTION_KEYS) {
    const value = o[key];
    let input;
    if (typeof value === 'boolean' || value === 0 || value === 1) {
      input = el('input', { type: 'checkbox', id: `opt-${key}`, checked: !!value });
    } else {
      input = el('input', { id: `opt-${key}`, value: value === undefined ? '' : String(value) });
    }
    inputs[key] = input;
    grid2.append(el('label', { className: 'field' }, el('span', {}, key), input));
  }
  const save = el('button', { className: 'btn primary', id: 'save-options' }, 'Save options');
  save.addEventListener('click', async () => {
    const params = {};
    for (const key of OPTION_KEYS) {
      const input = inputs[key];
      params[key] = input.type === 'checkbox' ? (input.checked ? 1 : 0) : input.value;
    }
    try {
      await call('setOptions', params);
      showInfo('Options saved');
    } catch (e) { /* shown */ }
  });
  panel.append(grid2, el('div', { className: 'row' }, save));
}

// ---------------------------------------------------------------------------------------------
// Purchases: login, stash and downloads

async function showPurchases() {
  const content = setView('purchases', 'Purchases', 'Your purchases and downloads');
  const login = el('form', { className: 'panel', id: 'login-form' },
    el('h3', {}, 'Sign in'),
    el('label', { className: 'field' }, el('span', {}, 'User name'), el('input', { id: 'login-user', autocomplete: 'username' })),
    el('label', { className: 'field' }, el('span', {}, 'Password'), el('input', { id: 'login-pass', type: 'password', autocomplete: 'current-password' })),
    el('div', { className: 'row' }, el('button', { className: 'btn primary', type: 'submit' }, 'Sign in'),
      el('button', { className: 'btn', type: 'button', id: 'logout' }, 'Sign out')),
    el('div', { className: 'note', id: 'login-state' }, ''));
  const downloads = el('div', { className: 'panel', id: 'downloads' }, el('h3', {}, 'Downloads'));
  content.append(login, downloads);
  login.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const answer = await call('login', { username: $('login-user').value, password: $('login-pass').value, which: 'tavo' });
      $('login-state').textContent = describeLogin(answer);
      loadDownloads(downloads);
    } catch (e) {
      $('login-state').textContent = e.message;
    }
  });
  $('logout').addEventListener('click', async () => {
    try {
      await call('logout');
      $('login-state').textContent = 'Signed out';
    } catch (e) { /* shown */ }
  });
  try {
    $('login-state').textContent = describeLogin(await api.get('getLogin'));
  } catch (e) {
    $('login-state').textContent = e.message;
  }
  loadDownloads(downloads);
}

function describeLogin(answer) {
  if (!answer || typeof answer !== 'object' || !Object.keys(answer).length) return 'Not signed in';
  const name = answer.username || answer.userName || answer.name || answer.email;
  return name ? `Signed in as ${name}` : 'Signed in';
}

let downloadTimer = null;
async function loadDownloads(panel) {
  clearTimeout(downloadTimer);
  let status;
  try {
    status = await api.get('getDownloadStatus');
  } catch (e) {
    clear(panel);
    panel.append(el('h3', {}, 'Downloads'), el('p', { className: 'empty' }, e.message));
    return;
  }
  const items = asArray(status && (status.downloads || status.items || status.tracks || status));
  clear(panel);
  panel.append(el('h3', {}, 'Downloads'));
  if (!items.length) panel.append(el('p', { className: 'empty' }, 'No downloads.'));
  for (const d of items) {
    const pct = Number(d.percent ?? d.progress ?? 0);
    const sku = d.sku || d.skuId || d.id || '';
    const row = el('div', { className: 'download' }, el('div', { className: 'download-title' }, d.title || d.name || sku),
      el('div', { className: 'progress' }, el('div', { className: 'progress-fill', style: `width:${Math.min(100, pct)}%` })));
    for (const [word, text] of [['startDownload', 'Start'], ['pauseDownload', 'Pause'], ['resumeDownload', 'Resume'], ['cancelDownload', 'Cancel']]) {
      const b = el('button', { className: 'btn small' }, text);
      b.addEventListener('click', () => act(word, { sku }).then(() => loadDownloads(panel)));
      row.append(b);
    }
    panel.append(row);
  }
  if (state.view === 'purchases' && items.length) downloadTimer = setTimeout(() => loadDownloads(panel), 1000);
}

// ---------------------------------------------------------------------------------------------
// Start

function bindNavigation() {
  for (const link of document.querySelectorAll('#nav [data-view]')) {
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      const view = link.dataset.view;
      if (LISTS[view]) showList(view);
      else if (view === 'search') showSearch();
      else if (view === 'add') showAddMusic();
      else if (view === 'output') showOutput();
      else if (view === 'purchases') showPurchases();
    });
  }
}

// State follows the service: the status poll says when something changed, the heartbeat says what.
// While playing, the state changes all the time and every poll is answered at once: the page looks
// at most twice a second, which keeps it (and the browser drawing it) light.
async function followStatus() {
  for (;;) {
    const changed = await api.waitForChange();
    if (changed) {
      refreshHeartbeat();
      await new Promise((resolve) => setTimeout(resolve, 500));
    } else if (state.playState !== PLAY.playing) {
      // Idle: a change made meanwhile stays flagged in the service, so the next poll still sees it.
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

async function start() {
  bindNavigation();
  bindTransport();
  bindEqualiser();
  setConnected(false, 'looking for the REST service…');
  let port = null;
  while (port === null) {
    port = await api.findPort();
    if (port === null) {
      setConnected(false, 'the REST service does not answer (ports 35699–35708)');
      await new Promise((resolve) => setTimeout(resolve, 3000));
    }
  }
  await refreshHeartbeat();
  // The position moves only while playing; otherwise the status poll says when to look again, and
  // a slow heartbeat only notices a service that went away. Once it has gone, the page looks for
  // it more often, so a restarted program is found within seconds.
  (function beat() {
    let wait = 5000;
    if (heartbeatFailures > 0) wait = 2000;
    else if (state.playState === PLAY.playing) wait = 1000;
    setTimeout(async () => {
      await refreshHeartbeat();
      beat();
    }, wait);
  })();
  followStatus();
  loadEqualiser();
  try {
    const mode = await api.get('playback/getmode');
    if (mode && Number.isInteger(mode.mode)) state.mode = mode.mode;
  } catch (e) { /* the mode stays as shown */ }
  updateModeButtons();
  showList('albums');
  document.body.dataset.ready = '1';
}

start();
})();
