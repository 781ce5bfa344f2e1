// rqfx preview page.  Everything it knows about the effects comes from
// /api/effects, which lists the parameters each module defined when our host set
// it up; the controls are built from that table.
'use strict';

(() => {
  const DEBOUNCE_MS = 15;  // changes closer together than this make one render
  const EXPORT_DELAY_MS = 150;
  const BUSY_AFTER_MS = 80;  // fast renders never flash the busy indicator
  const COLLAPSED = 1 << 5;  // PF_ParamFlag_START_COLLAPSED

  const $ = (id) => document.getElementById(id);
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  const state = {
    effects: [],
    byName: new Map(),
    images: [],
    image: null,  // an entry of /api/images
    depth: 'auto',
    path: 'smart',
    view: null,  // null: the sRGB curve for float files only
    chain: [],   // {uid, effect, values: Map(index -> value), enabled}
    seq: 0,
    client: Math.random().toString(36).slice(2) + Date.now().toString(36),
  };
  let nextUid = 1;

  // Figures for people and tests: when the last change was made and when its
  // picture reached the screen.
  const stats = (window.rqfxStats = {
    lastChangeAt: 0,
    lastChangeSeq: 0,
    shownSeq: 0,
    latencies: [],
    renderMs: [],
    shownCount: 0,
    picture: () => viewer.after,  // the "after" picture on the screen: {w, h, data}
  });

  // ------------------------------------------------------------------------
  // Server access

  async function getJson(url) {
    const res = await fetch(url);
    const body = await res.json();
    if (!res.ok) throw new Error(body.error || res.statusText);
    return body;
  }

  async function postJson(url, data, signal) {
    const res = await fetch(url, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(data),
      signal,
    });
    return res;
  }

  async function errorOf(res) {
    try {
      return (await res.json()).error || res.statusText;
    } catch (e) {
      return res.status + ' ' + res.statusText;
    }
  }

  // ------------------------------------------------------------------------
  // Parameters

  const hasValue = (p) => ['float_slider', 'slider', 'popup', 'checkbox', 'color'].includes(p.type);

  function hex2(n) {
    return n.toString(16).padStart(2, '0').toUpperCase();
  }
  function defaultOf(p) {
    if (p.type === 'color') return '#' + hex2(p.default.r) + hex2(p.default.g) + hex2(p.default.b);
    if (p.type === 'checkbox') return !!p.default;
    return p.default;
  }
  function sameValue(p, a, b) {
    return p.type === 'color' ? String(a).toUpperCase() === String(b).toUpperCase() : a === b;
  }
  // The value as --set takes it.
  function valueText(p, v) {
    if (p.type === 'checkbox') return v ? 'on' : 'off';
    if (p.type === 'color') return String(v).toUpperCase() + hex2(p.default.a);
    return String(v);
  }
  function keyText(p) {
    return (p.key ? p.key + ' \u00b7 ' : '') + '#' + p.index;
  }
  function decimals(p) {
    return p.type === 'float_slider' ? Math.max(0, Math.min(6, p.precision | 0)) : 0;
  }
  function stepOf(p) {
    return p.type === 'float_slider' ? Math.pow(10, -decimals(p)) : 1;
  }
  function clampValid(p, v) {
    return Math.min(p.valid_max, Math.max(p.valid_min, v));
  }

  function settingsOf(stage) {
    const set = {};
    for (const p of stage.effect.params) {
      if (!hasValue(p)) continue;
      const v = stage.values.get(p.index);
      if (!sameValue(p, v, defaultOf(p))) set[String(p.index)] = valueText(p, v);
    }
    return set;
  }

  function newStage(effect, values) {
    const stage = {uid: nextUid++, effect, values: new Map(), enabled: true, open: new Map()};
    for (const p of effect.params) if (hasValue(p)) stage.values.set(p.index, defaultOf(p));
    if (values)
      for (const [k, v] of Object.entries(values)) {
        const p = effect.params.find((q) => String(q.index) === k);
        if (p && hasValue(p)) stage.values.set(p.index, v);
      }
    return stage;
  }

  // One parameter's row: its stored name, its key and index, and the control the
  // host's effect panel would show for its type.
  function buildParam(stage, p, onModified) {
    const row = el('div', {class: 'param', 'data-index': p.index, 'data-type': p.type});
    const name = el('span', {class: 'param-name', text: p.name, title: p.gloss ? p.name + ' \u2014 ' + p.gloss : p.name});
    const key = el('span', {class: 'param-key', text: keyText(p), title: 'ASCII key and disk id'});
    const reset = el('button', {class: 'reset', title: 'Back to the default', text: '\u21ba'});
    row.append(el('div', {class: 'param-label'}, name, key, reset));
    const input = el('div', {class: 'param-input'});
    row.append(input);

    let show = () => {};
    const set = (v, final) => {
      stage.values.set(p.index, v);
      show(v);
      mark();
      changed(final);
    };
    const mark = () => {
      row.classList.toggle('modified', !sameValue(p, stage.values.get(p.index), defaultOf(p)));
      onModified();
    };
    reset.addEventListener('click', () => set(defaultOf(p), true));

    if (p.type === 'float_slider' || p.type === 'slider') {
      const d = decimals(p);
      const range = el('input', {
        type: 'range', min: p.slider_min, max: p.slider_max, step: stepOf(p),
        'aria-label': p.name,
      });
      const num = el('input', {
        type: 'number', min: p.valid_min, max: p.valid_max, step: stepOf(p),
        title: 'Valid ' + p.valid_min + ' to ' + p.valid_max + (p.type === 'float_slider' ? ', ' + d + ' decimals shown' : ''),
      });
      show = (v) => {
        range.value = String(Math.min(p.slider_max, Math.max(p.slider_min, v)));
        if (document.activeElement !== num) num.value = v.toFixed(d);
      };
      range.addEventListener('input', () => set(Number(range.value), false));
      range.addEventListener('change', () => set(Number(range.value), true));
      range.addEventListener('dblclick', () => set(defaultOf(p), true));
      num.addEventListener('change', () => {
        let v = Number(num.value);
        if (!Number.isFinite(v)) v = stage.values.get(p.index);
        if (p.type === 'slider') v = Math.round(v);
        v = clampValid(p, v);
        num.value = v.toFixed(d);
        set(v, true);
      });
      num.addEventListener('blur', () => show(stage.values.get(p.index)));
      input.append(range, num);
      if (p.slider_min !== p.valid_min || p.slider_max !== p.valid_max)
        row.append(el('div', {class: 'range-note', text: 'slider ' + p.slider_min + '\u2013' + p.slider_max + ', valid ' + p.valid_min + '\u2013' + p.valid_max}));
    } else if (p.type === 'popup') {
      const sel = el('select', {'aria-label': p.name});
      p.choices.forEach((c, i) => sel.append(el('option', {value: i + 1, text: c})));
      show = (v) => (sel.value = String(v));
      sel.addEventListener('change', () => set(Number(sel.value), true));
      input.append(sel);
    } else if (p.type === 'checkbox') {
      const box = el('input', {type: 'checkbox'});
      show = (v) => (box.checked = !!v);
      box.addEventListener('change', () => set(box.checked, true));
      input.append(el('label', {}, box, p.label || ''));
    } else if (p.type === 'color') {
      const pick = el('input', {type: 'color', 'aria-label': p.name});
      const text = el('input', {type: 'text', class: 'hex', maxlength: 7, spellcheck: 'false'});
      show = (v) => {
        pick.value = String(v).toLowerCase();
        if (document.activeElement !== text) text.value = String(v).toUpperCase();
      };
      pick.addEventListener('input', () => set(pick.value.toUpperCase(), false));
      pick.addEventListener('change', () => set(pick.value.toUpperCase(), true));
      text.addEventListener('change', () => {
        const t = text.value.trim().replace(/^([^#])/, '#$1').toUpperCase();
        if (/^#[0-9A-F]{6}$/.test(t)) set(t, true);
        else show(stage.values.get(p.index));
      });
      input.append(pick, text);
    }
    show(stage.values.get(p.index));
    row.classList.toggle('modified', !sameValue(p, stage.values.get(p.index), defaultOf(p)));
    return row;
  }

  function buildControls(stage, body) {
    const containers = [body];
    const groups = [];
    const refreshGroups = () => {
      for (const g of groups) g.classList.toggle('modified', !!g.querySelector('.param.modified'));
    };
    for (const p of stage.effect.params) {
      const top = containers[containers.length - 1];
      if (p.type === 'group_start') {
        const inner = el('div', {class: 'group-body'});
        const det = el('details', {class: 'group', 'data-index': p.index},
          el('summary', {}, el('span', {class: 'param-name', text: p.name}),
            el('span', {class: 'param-key', text: keyText(p)})),
          inner);
        // Groups open unless the table says they start collapsed; then as the user
        // left them, also when the panel is built again.
        if (!stage.open.has(p.index)) stage.open.set(p.index, !(p.flags & COLLAPSED));
        det.open = stage.open.get(p.index);
        det.addEventListener('toggle', () => stage.open.set(p.index, det.open));
        top.append(det);
        containers.push(inner);
        groups.push(det);
      } else if (p.type === 'group_end') {
        if (containers.length > 1) containers.pop();
      } else if (hasValue(p)) {
        top.append(buildParam(stage, p, refreshGroups));
      }
    }
    refreshGroups();
  }

  // ------------------------------------------------------------------------
  // The chain panel

  // "RQ_ColorChange_01_" -> "ColorChange".
  function displayName(effect) {
    return effect.match_name.replace(/^RQ_/, '').replace(/_\d+_$/, '') || effect.short_name;
  }

  function renderChain() {
    const box = $('stages');
    box.replaceChildren();
    state.chain.forEach((stage, i) => {
      const head = el('div', {class: 'stage-head'},
        el('span', {class: 'stage-num', text: String(i + 1)}),
        el('div', {class: 'stage-title', title: stage.effect.description || stage.effect.about.replace('\r\n', '\n')},
          el('b', {text: displayName(stage.effect)}), el('small', {text: stage.effect.match_name})),
        el('label', {title: 'Render this stage'},
          el('input', {type: 'checkbox', checked: stage.enabled, onchange: (e) => {
            stage.enabled = e.target.checked;
            renderChain();
            changed(true);
          }})),
        el('button', {class: 'icon', title: 'Move up', disabled: i === 0, text: '\u2191', onclick: () => move(i, -1)}),
        el('button', {class: 'icon', title: 'Move down', disabled: i === state.chain.length - 1, text: '\u2193', onclick: () => move(i, 1)}),
        el('button', {class: 'icon', title: 'Reset every parameter', text: '\u21ba', onclick: () => {
          state.chain[i] = newStage(stage.effect);
          renderChain();
          changed(true);
        }}),
        el('button', {class: 'icon', title: 'Remove from the chain', text: '\u00d7', onclick: () => {
          state.chain.splice(i, 1);
          renderChain();
          changed(true);
        }}));
      const body = el('div', {class: 'stage-body'});
      if (stage.effect.needs) body.append(el('p', {class: 'needs', text: stage.effect.needs}));
      buildControls(stage, body);
      box.append(el('div', {class: 'stage' + (stage.enabled ? '' : ' off'), 'data-effect': stage.effect.short_name}, head, body));
    });
    $('chain-empty').hidden = state.chain.length > 0;
  }

  function move(i, d) {
    const [s] = state.chain.splice(i, 1);
    state.chain.splice(i + d, 0, s);
    renderChain();
    changed(true);
  }

  // ------------------------------------------------------------------------
  // Images

  function depthText(d) {
    return d === 32 ? 'float' : d + '-bit';
  }

  function renderImageList() {
    const list = $('image-list');
    const filter = $('image-filter').value.trim().toLowerCase();
    list.replaceChildren();
    for (const img of state.images) {
      if (filter && !img.path.toLowerCase().includes(filter)) continue;
      const meta = img.error
        ? el('span', {class: 'meta bad', text: img.error})
        : el('span', {class: 'meta', text: img.width + '\u00d7' + img.height + ' \u00b7 ' + depthText(img.depth) + ' ' + img.format + (img.dir && img.dir !== '.' ? ' \u00b7 ' + img.dir : '')});
      const name = el('span', {class: 'name', text: img.name, title: img.path});
      if (img.frames > 1) name.append(el('span', {class: 'badge', text: img.frames + ' frames'}));
      list.append(el('li', {
        class: state.image && state.image.path === img.path ? 'on' : '',
        'data-path': img.path,
        onclick: () => selectImage(img),
      }, name, meta));
    }
  }

  async function loadImages(select) {
    const body = await getJson('/api/images');
    state.images = body.images;
    if (select) {
      const found = state.images.find((i) => i.path === select);
      if (found) state.image = found;
    }
    renderImageList();
  }

  function effectiveDepth() {
    if (state.depth !== 'auto') return Number(state.depth);
    return state.image ? state.image.depth : 8;
  }
  function effectiveView() {
    if (state.view) return state.view;
    return state.image && state.image.depth === 32 ? 'srgb' : 'none';
  }

  function updateHeader() {
    const img = state.image;
    const title = $('image-title');
    title.replaceChildren();
    if (img) {
      title.append(el('b', {text: img.name}), ' ' + img.width + '\u00d7' + img.height + ' \u00b7 ' + depthText(img.depth) + ' ' + img.format);
      $('depth').options[0].textContent = "File's (" + depthText(img.depth) + ')';
    } else {
      title.textContent = 'No image';
    }
    const d = effectiveDepth();
    const plain = $('path').querySelector('option[value=plain]');
    plain.disabled = d === 32;
    if (d === 32 && state.path === 'plain') {
      state.path = 'smart';
      $('path').value = 'smart';
    }
    $('view-field').hidden = d !== 32;
    $('view').value = effectiveView();
    const note = $('float-note');
    note.hidden = d !== 32 || !img;
    note.textContent = effectiveView() === 'srgb'
      ? 'Float render shown clamped to 0\u20131 with the sRGB curve; the file keeps the full range.'
      : 'Float render shown clamped to 0\u20131 as stored; the file keeps the full range.';
  }

  function selectImage(img) {
    state.image = img;
    renderImageList();
    updateHeader();
    viewer.fitNext = true;
    changed(true);
  }

  // ------------------------------------------------------------------------
  // Rendering: the newest state wins

  function baseRequest() {
    return {
      image: state.image.path,
      depth: state.depth === 'auto' ? null : Number(state.depth),
      path: state.path,
      view: effectiveDepth() === 32 ? effectiveView() : null,
      chain: state.chain.filter((s) => s.enabled).map((s) => ({effect: s.effect.short_name, set: settingsOf(s)})),
    };
  }

  let renderTimer = null;
  let inflight = null;  // {controller, seq}
  let busyTimer = null;
  let exportTimer = null;
  let beforeKey = '';

  function changed(final) {
    save();
    if (!state.image) return;
    state.seq += 1;
    stats.lastChangeAt = performance.now();
    stats.lastChangeSeq = state.seq;
    if (!renderTimer) renderTimer = setTimeout(sendRender, DEBOUNCE_MS);
    clearTimeout(exportTimer);
    exportTimer = setTimeout(refreshExport, final ? 0 : EXPORT_DELAY_MS);
  }

  function setBusy(on) {
    clearInterval(busyTimer);
    busyTimer = null;
    $('busy').hidden = true;
    if (!on) return;
    const started = performance.now();
    busyTimer = setInterval(() => {
      const t = performance.now() - started;
      if (t < BUSY_AFTER_MS) return;
      $('busy').hidden = false;
      $('busy-text').textContent = 'Rendering ' + (t / 1000).toFixed(1) + ' s';
    }, 50);
  }

  // The picture of a response: raw RGBA rows.  Read piece by piece into a buffer of
  // the announced size, which Chromium does in half the time of arrayBuffer().
  async function readPicture(res) {
    const w = Number(res.headers.get('X-Rqfx-Width'));
    const h = Number(res.headers.get('X-Rqfx-Height'));
    const data = new Uint8ClampedArray(w * h * 4);
    const reader = res.body.getReader();
    let offset = 0;
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      if (offset + value.length > data.length) throw new Error('the server sent more than the picture');
      data.set(value, offset);
      offset += value.length;
    }
    if (offset !== data.length) throw new Error('the picture arrived incomplete');
    return {w, h, data};
  }

  async function fetchBefore(req) {
    const key = [req.image, req.depth, req.view].join('|');
    if (key === beforeKey && viewer.before) return;
    const q = new URLSearchParams({path: req.image});
    if (req.depth) q.set('depth', req.depth);
    if (req.view) q.set('view', req.view);
    const res = await fetch('/api/image?' + q.toString());
    if (!res.ok) throw new Error(await errorOf(res));
    viewer.setBefore(await readPicture(res));
    beforeKey = key;
  }

  async function sendRender() {
    renderTimer = null;
    if (!state.image) return;
    const seq = state.seq;
    const req = baseRequest();
    if (inflight) inflight.controller.abort();
    const controller = new AbortController();
    inflight = {controller, seq};
    setBusy(true);
    const t0 = performance.now();
    try {
      await fetchBefore(req);
      if (seq !== state.seq) return;
      let picture = null;
      let renderMs = 0;
      if (req.chain.length === 0) {
        picture = viewer.before;
      } else {
        const res = await postJson('/api/render', Object.assign({client: state.client, seq}, req), controller.signal);
        stats.tHeaders = performance.now() - t0;
        if (res.status === 409) return;  // overtaken by a newer request
        if (!res.ok) {
          const msg = await errorOf(res);
          if (seq === state.seq) showError(msg);
          return;
        }
        picture = await readPicture(res);
        stats.tBody = performance.now() - t0;
        if (seq !== state.seq) return;
        renderMs = Number(res.headers.get('X-Rqfx-Render-Ms'));
      }
      clearError();
      viewer.setAfter(picture, () => {
        // Called once the picture is on the screen.
        const now = performance.now();
        stats.shownSeq = seq;
        stats.shownCount += 1;
        if (seq === stats.lastChangeSeq) stats.latencies.push(now - stats.lastChangeAt);
        stats.renderMs.push(renderMs);
        $('render-time').textContent = req.chain.length
          ? 'render ' + renderMs.toFixed(0) + ' ms \u00b7 on screen ' + (now - t0).toFixed(0) + ' ms'
          : 'no effect';
        document.body.dataset.shownSeq = String(seq);
      });
    } catch (e) {
      if (e.name !== 'AbortError' && seq === state.seq) showError(e.message);
    } finally {
      if (inflight && inflight.controller === controller) {
        inflight = null;
        setBusy(false);
      }
    }
  }

  function showError(msg) {
    $('error-text').textContent = msg;
    $('error').hidden = false;
  }
  function clearError() {
    $('error').hidden = true;
  }

  // ------------------------------------------------------------------------
  // Export

  async function refreshExport() {
    if (!state.image) return;
    try {
      const res = await postJson('/api/export', baseRequest());
      if (!res.ok) return;  // the render reports the error
      const body = await res.json();
      $('command').textContent = body.command;
      exported = body;
      showExportFile();
    } catch (e) {
      // The server is gone; the next render says so.
    }
  }

  // The chain file, or the preset of a chain of one, as rqfx writes them.
  let exported = null;
  function showExportFile() {
    const kind = $('file-kind');
    const preset = exported && exported.preset_text;
    kind.querySelector('option[value=preset]').disabled = !preset;
    if (!preset) kind.value = 'chain';
    const text = exported && (kind.value === 'preset' ? exported.preset_text : exported.chain_text);
    $('chain-row').hidden = !text;
    $('chain-file').textContent = text || '';
  }

  async function copyText(text, button) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      const t = el('textarea', {});
      t.value = text;
      document.body.append(t);
      t.select();
      document.execCommand('copy');
      t.remove();
    }
    const old = button.textContent;
    button.textContent = 'Copied';
    setTimeout(() => (button.textContent = old), 1200);
  }

  async function renderToFile() {
    if (!state.image) return;
    const out = $('render-file-result');
    const button = $('render-file');
    button.disabled = true;
    out.textContent = 'Rendering the full image\u2026';
    try {
      const res = await postJson('/api/render-to-file', baseRequest());
      if (!res.ok) throw new Error(await errorOf(res));
      const body = await res.json();
      const kept = body.format ? ', ' + body.channels + ' channels ' + body.format : '';
      out.textContent = 'Wrote ' + body.path + ' (' + body.width + '\u00d7' + body.height + ', ' +
        depthText(body.depth) + kept + ')' + (body.warning ? ': ' + body.warning : '');
      out.dataset.path = body.path;
      await loadImages(state.image.path);
      refreshExport();
    } catch (e) {
      out.textContent = '';
      showError(e.message);
    } finally {
      button.disabled = false;
    }
  }

  // ------------------------------------------------------------------------
  // The viewer: before and after in one view, split, toggled, zoomed and panned

  const viewer = {
    canvas: $('canvas'),
    before: null,  // {w, h, data}
    after: null,
    beforeCanvas: document.createElement('canvas'),
    afterCanvas: document.createElement('canvas'),
    mode: 'split',
    divider: 0.5,  // of the canvas width
    scale: 1,
    x: 0,
    y: 0,
    fit: true,
    fitNext: true,
    drawQueued: false,

    toCanvas(pic, c) {
      c.width = pic.w;
      c.height = pic.h;
      c.getContext('2d').putImageData(new ImageData(pic.data, pic.w, pic.h), 0, 0);
    },
    setBefore(pic) {
      const resized = !this.before || this.before.w !== pic.w || this.before.h !== pic.h;
      this.before = pic;
      this.toCanvas(pic, this.beforeCanvas);
      if (resized || this.fitNext) {
        this.fit = true;
        this.fitNext = false;
        this.after = null;
      }
      $('empty').hidden = true;
      this.draw();
    },
    setAfter(pic, onShown) {
      this.after = pic;
      if (pic !== this.before) this.toCanvas(pic, this.afterCanvas);
      // A new picture is painted at once rather than at the next frame; the frame
      // after that has it on the screen.
      this.paint();
      if (onShown) requestAnimationFrame(onShown);
    },
    afterSource() {
      return this.after === this.before ? this.beforeCanvas : this.afterCanvas;
    },
    size() {
      const dpr = window.devicePixelRatio || 1;
      const r = this.canvas.getBoundingClientRect();
      return {w: Math.max(1, Math.round(r.width * dpr)), h: Math.max(1, Math.round(r.height * dpr)), dpr};
    },
    fitScale() {
      if (!this.before) return 1;
      const s = this.size();
      return Math.min(s.w / this.before.w, s.h / this.before.h);
    },
    applyFit() {
      const s = this.size();
      this.scale = this.fitScale();
      this.x = (s.w - this.before.w * this.scale) / 2;
      this.y = (s.h - this.before.h * this.scale) / 2;
    },
    zoomTo(scale, cx, cy) {
      if (!this.before) return;
      const s = this.size();
      if (cx === undefined) {
        cx = s.w / 2;
        cy = s.h / 2;
      }
      scale = Math.min(32, Math.max(Math.min(this.fitScale(), 1) / 4, scale));
      const ix = (cx - this.x) / this.scale;
      const iy = (cy - this.y) / this.scale;
      this.scale = scale;
      this.x = cx - ix * scale;
      this.y = cy - iy * scale;
      this.fit = false;
      this.draw();
    },
    draw() {
      if (this.drawQueued) return;
      this.drawQueued = true;
      requestAnimationFrame(() => {
        this.drawQueued = false;
        this.paint();
      });
    },
    paint() {
      const s = this.size();
      const c = this.canvas;
      if (c.width !== s.w || c.height !== s.h) {
        c.width = s.w;
        c.height = s.h;
      }
      const ctx = c.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = '#101113';
      ctx.fillRect(0, 0, s.w, s.h);
      if (!this.before) return;
      if (this.fit) this.applyFit();
      const px = this.scale >= 1 ? Math.round(this.x) : this.x;
      const py = this.scale >= 1 ? Math.round(this.y) : this.y;
      const w = this.before.w * this.scale;
      const h = this.before.h * this.scale;
      ctx.save();
      ctx.beginPath();
      ctx.rect(px, py, w, h);
      ctx.clip();
      ctx.fillStyle = checker(ctx, s.dpr);
      ctx.fillRect(px, py, w, h);
      // Below 1:1 the picture is filtered down; from 1:1 up every image pixel is a
      // sharp square, as line art must be checked.
      ctx.imageSmoothingEnabled = this.scale < 1;
      ctx.imageSmoothingQuality = 'high';
      const after = this.after ? this.afterSource() : this.beforeCanvas;
      if (this.mode === 'split') {
        const dx = Math.round(this.divider * s.w);
        ctx.save();
        ctx.beginPath();
        ctx.rect(0, 0, dx, s.h);
        ctx.clip();
        ctx.drawImage(this.beforeCanvas, px, py, w, h);
        ctx.restore();
        ctx.save();
        ctx.beginPath();
        ctx.rect(dx, 0, s.w - dx, s.h);
        ctx.clip();
        ctx.drawImage(after, px, py, w, h);
        ctx.restore();
      } else {
        ctx.drawImage(this.mode === 'before' ? this.beforeCanvas : after, px, py, w, h);
      }
      ctx.restore();
      this.paintOverlay(ctx, s);
      $('zoom-label').textContent = (this.scale * 100).toFixed(this.scale < 0.1 ? 1 : 0) + '%';
      for (const b of document.querySelectorAll('#zoom-buttons button'))
        b.classList.toggle('on', b.dataset.zoom === 'fit' ? this.fit : !this.fit && Math.abs(this.scale - Number(b.dataset.zoom)) < 1e-9);
    },
    paintOverlay(ctx, s) {
      const label = (text, x, align) => {
        ctx.font = 12 * s.dpr + 'px system-ui, sans-serif';
        const tw = ctx.measureText(text).width + 12 * s.dpr;
        const lx = align === 'right' ? x - tw : x;
        ctx.fillStyle = '#000a';
        ctx.fillRect(lx, 8 * s.dpr, tw, 20 * s.dpr);
        ctx.fillStyle = '#e8eaee';
        ctx.fillText(text, lx + 6 * s.dpr, 22 * s.dpr);
      };
      if (this.mode === 'split') {
        const dx = Math.round(this.divider * s.w);
        ctx.fillStyle = '#ffffffcc';
        ctx.fillRect(dx - s.dpr / 2, 0, Math.max(1, s.dpr), s.h);
        const hy = s.h / 2;
        ctx.beginPath();
        ctx.arc(dx, hy, 11 * s.dpr, 0, Math.PI * 2);
        ctx.fillStyle = '#1b1e22ee';
        ctx.fill();
        ctx.strokeStyle = '#ffffffcc';
        ctx.lineWidth = s.dpr;
        ctx.stroke();
        ctx.fillStyle = '#e8eaee';
        ctx.font = 12 * s.dpr + 'px system-ui, sans-serif';
        ctx.textAlign = 'center';
        ctx.fillText('\u25C2\u25B8', dx, hy + 4 * s.dpr);
        ctx.textAlign = 'left';
        label('Before', dx - 8 * s.dpr, 'right');
        label('After', dx + 8 * s.dpr, 'left');
      } else {
        label(this.mode === 'before' ? 'Before' : 'After', 8 * s.dpr, 'left');
      }
    },
    setMode(mode) {
      this.mode = mode;
      for (const b of document.querySelectorAll('#mode button')) b.classList.toggle('on', b.dataset.mode === mode);
      this.draw();
    },
    imagePoint(ev) {
      const s = this.size();
      const r = this.canvas.getBoundingClientRect();
      const cx = (ev.clientX - r.left) * s.dpr;
      const cy = (ev.clientY - r.top) * s.dpr;
      return {cx, cy, ix: Math.floor((cx - this.x) / this.scale), iy: Math.floor((cy - this.y) / this.scale)};
    },
    nearDivider(ev) {
      if (this.mode !== 'split' || !this.before) return false;
      const s = this.size();
      const p = this.imagePoint(ev);
      return Math.abs(p.cx - this.divider * s.w) < 8 * s.dpr;
    },
  };

  let checkerCache = null;
  function checker(ctx, dpr) {
    if (checkerCache && checkerCache.dpr === dpr) return checkerCache.pattern;
    const n = Math.round(8 * dpr);
    const c = document.createElement('canvas');
    c.width = c.height = 2 * n;
    const g = c.getContext('2d');
    g.fillStyle = '#6b6b6b';
    g.fillRect(0, 0, 2 * n, 2 * n);
    g.fillStyle = '#9a9a9a';
    g.fillRect(0, 0, n, n);
    g.fillRect(n, n, n, n);
    checkerCache = {dpr, pattern: ctx.createPattern(c, 'repeat')};
    return checkerCache.pattern;
  }

  function pixelText(pic, x, y) {
    if (!pic || x < 0 || y < 0 || x >= pic.w || y >= pic.h) return '\u2013';
    const i = (y * pic.w + x) * 4;
    const d = pic.data;
    return d[i] + ' ' + d[i + 1] + ' ' + d[i + 2] + ' ' + d[i + 3];
  }

  function setupViewer() {
    const vp = $('viewport');
    const canvas = viewer.canvas;
    let drag = null;
    canvas.addEventListener('pointerdown', (ev) => {
      if (!viewer.before) return;
      vp.focus();
      canvas.setPointerCapture(ev.pointerId);
      if (ev.button === 0 && viewer.nearDivider(ev)) {
        drag = {kind: 'divider'};
      } else {
        drag = {kind: 'pan', x: ev.clientX, y: ev.clientY, ox: viewer.x, oy: viewer.y};
        vp.classList.add('panning');
      }
    });
    canvas.addEventListener('pointermove', (ev) => {
      const s = viewer.size();
      if (drag && drag.kind === 'divider') {
        const r = canvas.getBoundingClientRect();
        viewer.divider = Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width));
        viewer.draw();
      } else if (drag && drag.kind === 'pan') {
        viewer.x = drag.ox + (ev.clientX - drag.x) * s.dpr;
        viewer.y = drag.oy + (ev.clientY - drag.y) * s.dpr;
        viewer.fit = false;
        viewer.draw();
      } else {
        vp.classList.toggle('on-divider', viewer.nearDivider(ev));
      }
      if (viewer.before) {
        const p = viewer.imagePoint(ev);
        const inside = p.ix >= 0 && p.iy >= 0 && p.ix < viewer.before.w && p.iy < viewer.before.h;
        $('pixel').textContent = inside
          ? 'x ' + p.ix + '  y ' + p.iy + '    before ' + pixelText(viewer.before, p.ix, p.iy) + '    after ' + pixelText(viewer.after, p.ix, p.iy) + (effectiveDepth() === 8 ? '' : '    (shown values)')
          : '\u00a0';
      }
    });
    const end = () => {
      drag = null;
      vp.classList.remove('panning');
    };
    canvas.addEventListener('pointerup', end);
    canvas.addEventListener('pointercancel', end);
    canvas.addEventListener('wheel', (ev) => {
      if (!viewer.before) return;
      ev.preventDefault();
      const p = viewer.imagePoint(ev);
      viewer.zoomTo(viewer.scale * Math.exp(-ev.deltaY * 0.0015), p.cx, p.cy);
    }, {passive: false});
    canvas.addEventListener('dblclick', (ev) => {
      if (viewer.nearDivider(ev)) return;
      const p = viewer.imagePoint(ev);
      if (viewer.fit || viewer.scale !== 1) viewer.zoomTo(1, p.cx, p.cy);
      else zoomButton('fit');
    });
    new ResizeObserver(() => viewer.draw()).observe(vp);

    for (const b of document.querySelectorAll('#mode button')) b.addEventListener('click', () => viewer.setMode(b.dataset.mode));
    $('toggle').addEventListener('click', toggle);
    for (const b of document.querySelectorAll('#zoom-buttons button')) b.addEventListener('click', () => zoomButton(b.dataset.zoom));
    document.addEventListener('keydown', (ev) => {
      const t = ev.target;
      if (t instanceof HTMLInputElement || t instanceof HTMLSelectElement || t instanceof HTMLTextAreaElement) return;
      if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
      const k = ev.key.toLowerCase();
      if (k === ' ') toggle();
      else if (k === 's') viewer.setMode('split');
      else if (k === 'b') viewer.setMode('before');
      else if (k === 'a') viewer.setMode('after');
      else if (k === 'f') zoomButton('fit');
      else if (['1', '2', '4', '8'].includes(k)) zoomButton(k);
      else return;
      ev.preventDefault();
    });
  }

  function toggle() {
    viewer.setMode(viewer.mode === 'before' ? 'after' : 'before');
  }

  function zoomButton(z) {
    if (z === 'fit') {
      viewer.fit = true;
      viewer.draw();
    } else {
      viewer.zoomTo(Number(z));
    }
  }

  // ------------------------------------------------------------------------
  // Dropped files

  function setupDrop() {
    let depth = 0;
    window.addEventListener('dragenter', (ev) => {
      ev.preventDefault();
      depth += 1;
      $('drop').hidden = false;
    });
    window.addEventListener('dragleave', () => {
      depth = Math.max(0, depth - 1);
      if (!depth) $('drop').hidden = true;
    });
    window.addEventListener('dragover', (ev) => ev.preventDefault());
    window.addEventListener('drop', async (ev) => {
      ev.preventDefault();
      depth = 0;
      $('drop').hidden = true;
      const file = ev.dataTransfer && ev.dataTransfer.files[0];
      if (file) await upload(file);
    });
  }

  async function upload(file) {
    try {
      const res = await fetch('/api/upload?name=' + encodeURIComponent(file.name), {
        method: 'POST',
        headers: {'Content-Type': 'application/octet-stream'},
        body: file,
      });
      if (!res.ok) throw new Error(await errorOf(res));
      const body = await res.json();
      await loadImages();
      const img = state.images.find((i) => i.path === body.path);
      if (img) selectImage(img);
    } catch (e) {
      showError('Upload of ' + file.name + ' failed: ' + e.message);
    }
  }

  // ------------------------------------------------------------------------
  // What the page remembers between visits

  function save() {
    try {
      localStorage.setItem('rqfx-preview', JSON.stringify({
        image: state.image && state.image.path,
        depth: state.depth,
        path: state.path,
        view: state.view,
        chain: state.chain.map((s) => ({effect: s.effect.short_name, enabled: s.enabled, values: Object.fromEntries(s.values)})),
      }));
    } catch (e) {
      // Storage may be off; the page works without it.
    }
  }

  function restore() {
    let saved = null;
    try {
      saved = JSON.parse(localStorage.getItem('rqfx-preview') || 'null');
    } catch (e) {
      saved = null;
    }
    if (!saved) return null;
    state.depth = ['auto', '8', '16', '32'].includes(saved.depth) ? saved.depth : 'auto';
    state.path = saved.path === 'plain' ? 'plain' : 'smart';
    state.view = saved.view === 'srgb' || saved.view === 'none' ? saved.view : null;
    for (const s of saved.chain || []) {
      const effect = state.byName.get(s.effect);
      if (!effect) continue;
      const stage = newStage(effect, s.values);
      stage.enabled = s.enabled !== false;
      state.chain.push(stage);
    }
    $('depth').value = state.depth;
    $('path').value = state.path;
    return saved.image;
  }

  // ------------------------------------------------------------------------
  // Start

  async function start() {
    setupViewer();
    setupDrop();
    $('error-close').addEventListener('click', clearError);
    $('image-filter').addEventListener('input', renderImageList);
    $('refresh-images').addEventListener('click', () => loadImages(state.image && state.image.path).catch((e) => showError(e.message)));
    $('depth').addEventListener('change', (e) => {
      state.depth = e.target.value;
      updateHeader();
      changed(true);
    });
    $('path').addEventListener('change', (e) => {
      state.path = e.target.value;
      changed(true);
    });
    $('view').addEventListener('change', (e) => {
      state.view = e.target.value;
      updateHeader();
      changed(true);
    });
    $('add-effect').addEventListener('change', (e) => {
      const effect = state.byName.get(e.target.value);
      e.target.value = '';
      if (!effect) return;
      state.chain.push(newStage(effect));
      renderChain();
      changed(true);
    });
    $('copy-command').addEventListener('click', (e) => copyText($('command').textContent, e.target));
    $('copy-chain').addEventListener('click', (e) => copyText($('chain-file').textContent, e.target));
    $('download-chain').addEventListener('click', () => {
      const name = $('file-kind').value === 'preset' ? 'preset.json' : 'chain.json';
      const a = el('a', {href: URL.createObjectURL(new Blob([$('chain-file').textContent], {type: 'application/json'})), download: name});
      document.body.append(a);
      a.click();
      a.remove();
    });
    $('render-file').addEventListener('click', renderToFile);
    $('file-kind').addEventListener('change', showExportFile);

    try {
      const [effects] = await Promise.all([getJson('/api/effects'), loadImages()]);
      state.effects = effects.effects;
      for (const e of state.effects) state.byName.set(e.short_name, e);
      const add = $('add-effect');
      for (const e of state.effects) add.append(el('option', {value: e.short_name, text: displayName(e)}));
      const savedImage = restore();
      renderChain();
      const img = state.images.find((i) => i.path === savedImage) || state.images.find((i) => !i.error);
      if (img) selectImage(img);
      else updateHeader();
    } catch (e) {
      showError('The server did not answer: ' + e.message);
    }
  }

  start();
})();
