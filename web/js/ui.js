(function () {
'use strict';

// Small DOM and formatting helpers of the page.

// Makes an element with properties and children (texts or nodes). Texts go in as text, never as
// markup: names come from the user's files.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'style') node.setAttribute('style', value);
    else if (key === 'role') node.setAttribute('role', value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === '') continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

function formatTime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

// The picture of an item: its image data when the service sent it, a web address, or a file of
// this machine (the page itself is a file of the program's folder).
function artworkUrl(item) {
  const data = item && item.artworkdata;
  if (data && data.imagedata) return `data:image/jpeg;base64,${data.imagedata}`;
  if (data && data.url) return data.url;
  const path = item && item.artwork;
  if (!path) return 'img/cover.svg';
  if (/^(https?|file|data):/i.test(path)) return path;
  if (path.startsWith('/')) return `file://${path.split('/').map(encodeURIComponent).join('/')}`;
  return 'img/cover.svg';
}

// A sample rate for people: 44100 -> "44.1 kHz", 96000 -> "96 kHz".
function formatRate(hz) {
  const k = Number(hz) / 1000;
  if (!Number.isFinite(k) || k <= 0) return '';
  return `${Number.isInteger(k) ? k : k.toFixed(1).replace(/\.0$/, '')} kHz`;
}

function asArray(v) {
  return Array.isArray(v) ? v : [];
}

// The track objects of an album or playlist answer, wherever the answer holds them.
function findTracks(answer) {
  const found = [];
  (function walk(v) {
    if (Array.isArray(v)) {
      for (const x of v) walk(x);
    } else if (v && typeof v === 'object') {
      if (v.id && v.albumname !== undefined && v.duration !== undefined && v.trackcount === undefined) {
        found.push(v);
        return;
      }
      for (const x of Object.values(v)) walk(x);
    }
  })(answer);
  return found;
}

window.HarbellUi = { el, clear, formatTime, formatRate, artworkUrl, asArray, findTracks };
})();
