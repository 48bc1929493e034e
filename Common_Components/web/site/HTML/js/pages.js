// The pages: each renders itself from the controller's answers and saves
// through the same requests. A settings page sends back every key of its
// get answer (the controller clears what a save leaves out).
import { t, label } from './texts.js';
import { el, field, fieldset, readForm, options, message, progressBar, table, readFile, labelCells } from './ui.js';
import { upload } from './link.js';

const ok = (answer) => answer && answer.Result === 'Success';

function asSave(getAnswer, saveName, changes) {
  const out = { ...getAnswer, ...changes, FunctionCall: saveName };
  delete out.Result;
  delete out._unparsed;
  return out;
}

function statusText(code) {
  const key = 'st' + code;
  const text = t(key);
  return text === key ? code : text;
}

const pad = (n, w) => String(n).padStart(w, '0');

function nowTexts() {
  const d = new Date();
  return {
    date: `${d.getFullYear()}/${pad(d.getMonth() + 1, 2)}/${pad(d.getDate(), 2)}`,
    time: `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}`,
  };
}

// Choices built from the component list.
function choices(app, kind) {
  const c = app.components || {};
  switch (kind) {
    case 'schedule': return options(c.Schedule && c.Schedule.List);
    case 'relay': return options(c.Relay && c.Relay.List);
    case 'input': return options(c.Input && c.Input.List);
    case 'door': return options(c.Door && c.Door.List);
    case 'swipe': return options(c.MultiswipeOptions && c.MultiswipeOptions.List);
    case 'driver': return options(c.ReaderDrivers && c.ReaderDrivers.List);
    default: return [];
  }
}

function spec(app, key, kind) {
  if (['schedule', 'relay', 'input', 'swipe', 'driver'].includes(kind)) return { key, type: 'select', options: choices(app, kind) };
  return { key, type: kind };
}

// A picker of one component of a kind, by its name.
function picker(app, kind, count, current, onPick, labelText) {
  const id = 'pick-' + kind;
  const select = el('select', { id, onchange: () => onPick(Number(select.value)) });
  for (let i = 0; i < count; i++) {
    const o = el('option', { value: String(i) }, `${i + 1} - ${app.componentName(kind, i)}`);
    if (i === current) o.selected = true;
    select.append(o);
  }
  return el('div', { class: 'row picker' }, el('label', { for: id }, labelText), select);
}

function saveBar(onSave, extra) {
  const note = el('p', { class: 'message', role: 'status' });
  const button = el('button', { type: 'submit', class: 'primary' }, t('save'));
  return { node: el('div', { class: 'actions' }, button, extra || null, note), note, button, onSave };
}

// A form that saves itself; build(form) fills it, save(values) answers.
function savingForm(id, children, save) {
  const bar = saveBar();
  const form = el('form', { id, class: 'card' }, ...children, bar.node);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!form.reportValidity()) return;
    bar.button.disabled = true;
    message(bar.note, t('loading'));
    try {
      const result = await save(readForm(form));
      if (result === true) message(bar.note, t('saved'), 'ok');
      else message(bar.note, typeof result === 'string' ? result : t('saveFailed'), 'error');
    } catch (err) {
      message(bar.note, t('noController'), 'error');
    }
    bar.button.disabled = false;
  });
  return form;
}

async function saveName(app, key, number, name) {
  const answer = await app.link.request({ FunctionCall: 'SaveComponentName', Key: key, ComponentNumber: String(number),
    ComponentName: name });
  return ok(answer);
}

// ---------------------------------------------------------------- status
const statusPage = {
  id: 'status', title: 'navStatus',
  async render(app) {
    const [controller, list] = await Promise.all([
      app.link.operation('ControllerStatus'),
      app.link.request({ FunctionCall: 'WebGetCoStatus', OperationType: 'List' }),
    ]);
    if (controller.Result === 'Error' && list.Result === 'Error') { app.sessionLost(); return el('div'); }
    const installer = app.link.level === 'Installer';
    const delay = el('input', { id: 'op-delay', value: '00:00:05', class: 'short', pattern: '\\d{1,2}:\\d{2}(:\\d{2})?',
      inputmode: 'numeric' });
    const note = el('p', { class: 'message', role: 'status', id: 'op-note' });
    const op = (type, n) => async () => {
      const answer = await app.link.operation(type, n, delay.value);
      message(note, ok(answer) ? t('done') : t('failed'), ok(answer) ? 'ok' : 'error');
      refresh();
    };
    const btn = (text, type, n, id) => el('button', { type: 'button', id, onclick: op(type, n) }, text);

    const doorRows = [], relayRows = [], inputRows = [];
    const cells = {};
    const cell = (id) => (cells[id] = el('td', { id }));
    for (let i = 0; i < 4; i++) {
      doorRows.push(el('tr', null, el('th', { scope: 'row' }, app.componentName('Door', i)), cell(`door-${i}-state`),
        cell(`door-${i}-lock`), cell(`door-${i}-armed`), cell(`door-${i}-failure`),
        el('td', { class: 'ops' }, btn(t('opUnlockTemp'), 'UnlockTemporarily', i, `door-${i}-unlocktemp`),
          btn(t('opOneTime'), 'OneTimeAccess', i), btn(t('opUnlock'), 'Unlock', i, `door-${i}-unlock`),
          btn(t('opLock'), 'Lock', i, `door-${i}-lockop`), btn(t('opBack'), 'DoorReturnToDefinition', i, `door-${i}-back`))));
      relayRows.push(el('tr', null, el('th', { scope: 'row' }, app.componentName('Relay', i)), cell(`relay-${i}-state`),
        el('td', { class: 'ops' }, btn(t('opOnTemp'), 'ActivateTemporarily', i), btn(t('opOn'), 'Activate', i, `relay-${i}-on`),
          btn(t('opOff'), 'Deactivate', i, `relay-${i}-off`), btn(t('opBack'), 'RelayReturnToDefinition', i))));
    }
    const inputCount = (list.Input || []).length;
    for (let i = 0; i < inputCount; i++) {
      inputRows.push(el('tr', null, el('th', { scope: 'row' }, app.componentName('Input', i)), cell(`input-${i}-state`),
        cell(`input-${i}-shunt`), cell(`input-${i}-super`),
        el('td', { class: 'ops' }, btn(t('opShunt'), 'InputShunted', i, `input-${i}-shuntop`),
          btn(t('opShuntTemp'), 'InputShuntedTemporarily', i), btn(t('opSupervise'), 'InputSupervised', i),
          btn(t('opBack'), 'InputReturnToDefinition', i))));
    }
    const yesNo = (v) => (v === '1' ? t('yes') : t('no'));
    const fill = (l) => {
      (l.Door || []).forEach((d, i) => {
        if (!cells[`door-${i}-state`]) return;
        cells[`door-${i}-state`].textContent = statusText(d.Status);
        cells[`door-${i}-state`].className = 'state-' + d.Status;
        cells[`door-${i}-lock`].textContent = statusText(d.DoorLockStatus);
        cells[`door-${i}-armed`].textContent = d.DoorArmedInputDefined === '1' ? yesNo(d.DoorArmedStatus) : '-';
        cells[`door-${i}-failure`].textContent = yesNo(d.DoorLockFailedStatus);
      });
      (l.Relay || []).forEach((r, i) => {
        if (!cells[`relay-${i}-state`]) return;
        cells[`relay-${i}-state`].textContent = statusText(r.Status);
        cells[`relay-${i}-state`].className = r.Status === '0' ? '' : 'state-on';
      });
      (l.Input || []).forEach((s, i) => {
        if (!cells[`input-${i}-state`]) return;
        cells[`input-${i}-state`].textContent = statusText(s.Status);
        cells[`input-${i}-state`].className = 'state-' + s.Status;
        cells[`input-${i}-shunt`].textContent = yesNo(s.ShuntedStatus);
        cells[`input-${i}-super`].textContent = yesNo(s.SupervisedStatus);
      });
    };
    fill(list);
    let timer = null;
    const refresh = async () => {
      const l = await app.link.request({ FunctionCall: 'WebGetCoStatus', OperationType: 'List' });
      if (l.Door || l.Relay) fill(l);
    };
    const loop = async () => {
      try { await refresh(); } catch (e) { /* next round */ }
      if (app.page === statusPage) timer = setTimeout(loop, 2000);
    };
    timer = setTimeout(loop, 2000);
    statusPage.leave = () => { clearTimeout(timer); };

    const info = (keys) => el('dl', { class: 'info' }, keys.filter((k) => controller[k] !== undefined)
      .map((k) => [el('dt', null, label(k)), el('dd', { id: 'ctl-' + k }, String(controller[k]).trim())]));
    const drivers = (app.components && app.components.ReaderDrivers && app.components.ReaderDrivers.List || []).slice(1);
    let readerInfo = el('p', null, t('readerDrivers') + ': ' + (drivers.join(', ') || t('none')));
    if (installer) {
      const c = await app.link.request({ FunctionCall: 'WebGetController' });
      const all = app.components.ReaderDrivers.List || [];
      readerInfo = el('dl', { class: 'info' },
        el('dt', null, label('DriverType1')), el('dd', { id: 'reader-driver-1' }, all[Number(c.DriverType1)] || t('none')),
        el('dt', null, label('DriverType2')), el('dd', { id: 'reader-driver-2' }, all[Number(c.DriverType2)] || t('none')));
    }
    return el('div', { class: 'page' },
      el('h1', null, t('navStatus')),
      el('div', { class: 'toolbar' }, el('label', { for: 'op-delay' }, t('delayFor')), delay, note),
      el('section', { class: 'card' }, el('h2', null, t('doors')),
        table([t('name'), t('state'), t('lock'), t('armed'), t('lockFailure'), t('actionsCol')], doorRows)),
      el('section', { class: 'card' }, el('h2', null, t('relays')), table([t('name'), t('state'), t('actionsCol')], relayRows)),
      el('section', { class: 'card' }, el('h2', null, t('inputs')),
        table([t('name'), t('state'), t('shunted'), t('supervised'), t('actionsCol')], inputRows)),
      el('div', { class: 'columns' },
        el('section', { class: 'card' }, el('h2', null, t('controller')),
          info(['TamperswitchStatus', 'TotalCardsInDatabase', 'RunningSinceTimer', 'SerialNumber', 'MAC1', 'IP1', 'MASK1',
            'ApplicationFirmwareVersion', 'ApplicationCompilationDateTime', 'ImageVersion', 'PCBRevision', 'FinalMadeDate'])),
        el('section', { class: 'card' }, el('h2', null, t('readers')), readerInfo,
          el('button', { type: 'button', onclick: op('ResetReader', 0) }, t('opResetReaders'))),
        el('section', { class: 'card' }, el('h2', null, t('power')),
          info(['TotalPhysicalRAM', 'FreePhysicalRAM', 'TotalRAMdisk', 'FreeRAMdisk', 'TotalFlashDisk', 'FreeFlashDisk',
            'CPUSpeed', 'RAMCapacity', 'ROMCapacity']))));
  },
};

// ---------------------------------------------------------------- events
function componentOf(app, e) {
  switch (e.Ct) {
    case 'Controller': return app.componentName('Controller', 0);
    case 'Door': case 'Lock': case 'Access': case 'AccessResult': return app.componentName('Door', e.Co);
    case 'Input': return app.componentName('Input', e.Co);
    case 'Relay': return app.componentName('Relay', e.Co);
    case 'Module': return 'Module ' + e.Co;
    default: return e.Ct || '';
  }
}

const eventHeaders = () => [t('colDate'), t('colComponent'), t('colEvent'), t('colDetail')];

function eventRow(app, e) {
  return labelCells(eventHeaders(), el('tr', { class: 'cc-' + (e.Cc ?? 0) }, el('td', { class: 'nowrap' }, e.DT),
    el('td', null, componentOf(app, e)), el('td', { class: 'event-text' }, e.St), el('td', null, e.Ex || '')));
}

const eventsPage = {
  id: 'events', title: 'navEvents',
  async render(app) {
    const filter = el('input', { id: 'events-filter', type: 'search' });
    const liveTable = table(eventHeaders(), [], { className: 'events', bodyId: 'events-body' });
    const body = liveTable.body;
    const empty = el('p', { class: 'message', id: 'events-empty' }, t('eventsNone'));
    const matches = (e) => {
      const f = filter.value.trim().toLowerCase();
      return !f || [e.DT, e.St, e.Ex, componentOf(app, e)].join(' ').toLowerCase().includes(f);
    };
    const redraw = () => {
      body.replaceChildren(...app.events.filter(matches).slice(0, 300).map((e) => eventRow(app, e)));
      empty.hidden = app.events.length > 0;
    };
    filter.addEventListener('input', redraw);
    app.eventListeners.add(redraw);
    redraw();
    const live = el('section', { class: 'card' }, el('h2', null, t('eventsLive')),
      el('div', { class: 'toolbar' }, el('label', { for: 'events-filter' }, t('eventsFilter')), filter,
        el('button', { type: 'button', id: 'events-clear', onclick: async () => {
          if (!confirm(t('confirmClear'))) return;
          await app.link.operation('DeleteEvents');
          app.events = [];
          redraw();
        } }, t('eventsClear'))),
      empty, liveTable);

    // The closed archives: files the controller encrypted with the device
    // key, numbered in rotation.
    const archiveTable = table(eventHeaders(), [], { className: 'events', bodyId: 'archive-body' });
    const archiveBody = archiveTable.body;
    const archiveNote = el('p', { class: 'message' });
    const select = el('select', { id: 'archive-file' });
    const { count, overflow } = app.archives;
    const numbers = [];
    if (overflow) for (let i = 0; i < 60; i++) numbers.push((count + i) % 60);
    else for (let i = 0; i < count; i++) numbers.push(i);
    numbers.reverse();
    for (const n of numbers) select.append(el('option', { value: String(n) }, pad(n, 3) + 'Events.JSON'));
    const show = async () => {
      message(archiveNote, t('loading'));
      const text = await app.link.encryptedFile('Data/' + pad(select.value, 3) + 'Events.JSON');
      let events = [];
      try { events = JSON.parse(text).Events || []; } catch (e) { events = []; }
      archiveBody.replaceChildren(...events.slice().reverse().map((e) => eventRow(app, e)));
      message(archiveNote, events.length ? '' : t('eventsNone'));
    };
    const archive = el('section', { class: 'card' }, el('h2', null, t('eventsArchive')),
      numbers.length ? el('div', { class: 'toolbar' }, el('label', { for: 'archive-file' }, t('eventsArchiveFile')), select,
        el('button', { type: 'button', id: 'archive-show', onclick: show }, t('eventsShow')))
        : el('p', { class: 'message' }, t('eventsNoArchive')),
      archiveNote, archiveTable);
    return el('div', { class: 'page' }, el('h1', null, t('navEvents')), live, archive);
  },
};

// ---------------------------------------------------------------- doors
const DoorGroups = [
  ['doorTimes', [['DoorUnlockTime', 'time'], ['DoorUnlockTimeExtended', 'time'], ['DoorOpeningTime', 'time'],
    ['DoorOpeningTimeExtended', 'time'], ['RelockDoorClosedAfterAccess', 'flag'], ['LockingDeviceReversedAction', 'flag'],
    ['UnlockScheduleNumber', 'schedule'], ['UnlockScheduleAfterValidAccessOnly', 'flag'],
    ['FirstManInGracePeriodBeforeSchedule', 'number'], ['UseAsCardCountUsage', 'flag']]],
  ['doorReader', [['ReaderAndOrKeypad', 'reader'], ['WaitKeypadAssociatedScheduleNumber', 'schedule'],
    ['DoorContactZoneOrGroupNumber', 'flag'], ['FirstREXZoneNumber', 'flag'], ['FirstREXUnlocksDoor', 'flag'],
    ['FirstREXRetriggerable', 'flag'], ['REXRelocksDoorAfterOpening', 'flag']]],
  ['doorRelays', ['DOOR_RELAY_DOOR_FORCED_OPEN', 'DOOR_RELAY_DOOR_ALARM_OPEN_TOO_LONG', 'DOOR_RELAY_DOOR_LEFT_OPEN',
    'DOOR_RELAY_CARD_INVALID', 'DOOR_RELAY_ACCESS_LEVEL_INVALID', 'DOOR_RELAY_OTHER_ACCESS_DENIED', 'DOOR_RELAY_DURESS_ALARM',
    'DOOR_RELAY_ACCESS_GRANTED', 'DOOR_RELAY_CARD_TRACE', 'DOOR_RELAY_EXTENDED_ACCESS_GRANTED', 'DOOR_RELAY_LOCK_FAILURE',
    'DOOR_RELAY_DOOR_UNLOCKED'].map((k) => [k, 'relay'])],
  ['doorSwipe', [['MultiSwipeSchedule', 'schedule'], ['DoubleSwipeAction', 'swipe'], ['RelockDoorOnDoubleSwipeAction', 'flag'],
    ['DoubleSwipeAssociatedDelay', 'time'], ['DOOR_RELAY_DOUBLE_SWIPE_ACTION', 'relay'], ['TripleSwipeAction', 'swipe'],
    ['RelockDoorOnTripleSwipeAction', 'flag'], ['TripleSwipeAssociatedDelay', 'time'], ['DOOR_RELAY_TRIPLE_SWIPE_ACTION', 'relay']]],
  ['doorAlarm', [['EntryDelay', 'time'], ['ExitDelay', 'time'], ['AlarmSystemStatusZoneOrGroupNumber', 'input'],
    ['ArmingRequestRelayOrGroupNumber', 'relay'], ['DisarmingRequestRelayOrGroupNumber', 'relay']]],
];

const ReaderChoices = [[0, 'Card reader'], [1, 'Keypad'], [2, 'Card reader and keypad']];
const WiringChoices = [[0, 'No end-of-line resistor'], [1, 'One end-of-line resistor'], [2, 'Two end-of-line resistors']];

function groupFields(app, answer, groups) {
  return groups.map(([title, keys]) => fieldset(t(title), keys.filter(([k]) => answer[k] !== undefined).map(([k, kind]) => {
    if (kind === 'reader') return field({ key: k, type: 'select', options: ReaderChoices }, answer[k]);
    if (kind === 'wiring') return field({ key: k, type: 'select', options: WiringChoices }, answer[k]);
    return field(spec(app, k, kind), answer[k]);
  })));
}

// A page of one numbered component: picker, name, settings form.
function componentPage({ id, title, kind, nameKey, count, get, save, groups }) {
  const page = {
    id, title, installer: true, current: 0,
    async render(app) {
      const n = page.current;
      const howMany = typeof count === 'function' ? count(app) : count;
      const answer = await app.link.request({ FunctionCall: get, ComponentNumber: String(n) });
      if (answer.Result === 'Error') return el('p', { class: 'message error' }, t('saveFailed'));
      const name = field({ key: 'ComponentName', label: t('name'), type: 'text', maxlength: 32 }, app.componentName(kind, n));
      const form = savingForm(id + '-form', [
        fieldset(t(title === 'navDoors' ? 'doorGeneral' : title), name, field({ key: 'Defined', type: 'flag' }, answer.Defined)),
        ...groupFields(app, answer, groups)], async (values) => {
        const newName = values.ComponentName;
        delete values.ComponentName;
        const saved = await app.link.request(asSave(answer, save, values));
        if (!ok(saved)) return false;
        if (newName !== app.componentName(kind, n) && !(await saveName(app, nameKey, n, newName))) return false;
        await app.loadComponents();
        Object.assign(answer, values);
        return true;
      });
      return el('div', { class: 'page' }, el('h1', null, t(title)),
        picker(app, kind, howMany, n, (v) => { page.current = v; app.route(); }, t(title)), form);
    },
  };
  return page;
}

const doorsPage = componentPage({ id: 'doors', title: 'navDoors', kind: 'Door', nameKey: 'Door', count: 4, get: 'WebGetDoor',
  save: 'WebSaveDoor', groups: DoorGroups });

const relaysPage = componentPage({ id: 'relays', title: 'navRelays', kind: 'Relay', nameKey: 'Relay', count: 4,
  get: 'WebGetRelay', save: 'WebSaveRelay', groups: [['navRelays', [['RelayInvert', 'flag'], ['ActivationSchedule', 'schedule'],
    ['DeactivationSchedule', 'schedule'], ['TemporaryActivationTime', 'time']]]] });

const inputsPage = componentPage({ id: 'inputs', title: 'navInputs', kind: 'Input', nameKey: 'Input',
  count: (app) => Math.max(1, ((app.components && app.components.Input && app.components.Input.List) || ['', '']).length - 1),
  get: 'WebGetInput', save: 'WebSaveInput', groups: [['navInputs', [['ZoneMonitoringSchedule', 'schedule'],
    ['AlarmContactType', 'flag'], ['Configuration', 'wiring'], ['ActivateRelayOrGroupNumber', 'relay'],
    ['ActivateRelayTemporaryAction', 'flag'], ['TamperRelayOrGroupNumber', 'relay'], ['TamperRelayTemporaryAction', 'flag'],
    ['TroubleRelayOrGroupNumber', 'relay'], ['TroubleRelayTemporaryAction', 'flag']]]] });

// ---------------------------------------------------------------- users
const CardHints = ['HH:HHHH', 'HH:ddddd', 'ddddd:ddddd', 'HHHH:HHHH', 'HHHH:ddddd'];
function cardHint(code) {
  const c = Number(code);
  if (c < 5) return CardHints[c];
  if (c <= 18) return 'd'.repeat(c + 2);
  return ['dddd:ddddddd', 'ddddddd:ddddddd', 'dddd:dddd:dddddd'][c - 19] || '';
}
function cardFormName(code) {
  const c = Number(code);
  const names = ['24-bit hexadecimal', '24-bit hexadecimal and decimal', '32-bit decimal', '32-bit hexadecimal',
    '32-bit hexadecimal and decimal'];
  if (c < 5) return `${names[c]} (${CardHints[c]})`;
  if (c <= 18) return `${c + 2} decimal digits`;
  return ['34-bit corporate (company:card)', '48-bit corporate (company:card)', 'FIPS credential (agency:system:credential)'][c - 19];
}

function isoStamp() {
  const d = new Date();
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}T${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:`
    + `${pad(d.getSeconds(), 2)}${sign}${pad(Math.floor(Math.abs(off) / 60), 2)}:${pad(Math.abs(off) % 60, 2)}`;
}

// A chosen picture made into a small JPEG for the panel's disk.
function photoJpeg(file) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const scale = Math.min(1, 320 / Math.max(img.width, img.height));
      const canvas = document.createElement('canvas');
      canvas.width = Math.round(img.width * scale);
      canvas.height = Math.round(img.height * scale);
      canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
      canvas.toBlob(async (blob) => resolve(blob ? new Uint8Array(await blob.arrayBuffer()) : null), 'image/jpeg', 0.85);
      URL.revokeObjectURL(img.src);
    };
    img.onerror = () => resolve(null);
    img.src = URL.createObjectURL(file);
  });
}

const usersPage = {
  id: 'users', title: 'navUsers', list: null,
  async loadList(app) {
    const text = await app.link.encryptedFile('Users.json');
    let list = { List: [] };
    try { if (text) list = JSON.parse(text); } catch (e) { /* kept empty */ }
    usersPage.list = list;
    return list;
  },
  async render(app) {
    const list = await usersPage.loadList(app);
    const search = el('input', { id: 'users-search', type: 'search' });
    const headers = ['#', t('name'), t('userCard1') + ' / ' + t('userCard2'), t('userStart'), t('userEnd')];
    const usersTable = table(headers, [], { bodyId: 'users-body' });
    const body = usersTable.body;
    const editor = el('div', { id: 'user-editor' });
    const draw = () => {
      const f = search.value.trim().toLowerCase();
      const users = (usersPage.list.List || []).filter((u) => !f || [u.UN, u.CN1, u.CN2].join(' ').toLowerCase().includes(f));
      body.replaceChildren(...users.map((u) => labelCells(headers, el('tr', null,
        el('td', null, String(Number(u.UI) + 1)),
        el('td', null, el('a', { href: '#users', 'data-user': u.UI, onclick: (e) => { e.preventDefault(); edit(Number(u.UI)); } },
          u.UN || '-')),
        el('td', null, [u.CN1, u.CN2].filter(Boolean).join(', ')), el('td', null, u.C1D === '0' ? '' : u.C1D),
        el('td', null, u.C0D === '0' ? '' : u.C0D)))));
      empty.hidden = users.length > 0;
    };
    const empty = el('p', { class: 'message' }, t('usersNone'));
    search.addEventListener('input', draw);
    const edit = async (n, fresh) => {
      editor.replaceChildren(el('p', { class: 'message' }, t('loading')));
      let user = fresh ? null : await app.link.request({ FunctionCall: 'WebGetUser', ComponentNumber: String(n) });
      if (!user || user.Result === 'Error') {
        // A new card is valid from the controller's own date on.
        const d = { date: (app.controllerTime || '').slice(0, 10) || nowTexts().date };
        user = { UI: String(n), UN: '', CN1: '', CN2: '', PIN: '', C1D: d.date, C0D: '2099/12/31', C0H: '23', CSu: '0', EAT: '0',
          WPN: '0', MSw: '0', CI: '0', UDS1: '1', UDS2: '1', UDS3: '1', UDS4: '1', ARM1: '0', DRM1: '0', ARM2: '0', DRM2: '0',
          ARM3: '0', DRM3: '0', ARM4: '0', DRM4: '0', EUR: '0', Ph: '0', isNew: true };
      }
      editor.replaceChildren(userForm(app, user, list, async () => {
        await new Promise((r) => setTimeout(r, 3500));
        await usersPage.loadList(app);
        draw();
      }));
      editor.querySelector('input').focus();
    };
    draw();
    const add = el('button', { type: 'button', id: 'user-add', class: 'primary', onclick: async () => {
      const index = await app.link.operation('GetUserIndex');
      if (index.UI === undefined) return app.toast(t('noFreeSlot'));
      edit(Number(index.UI), true);
    } }, t('usersAdd'));
    return el('div', { class: 'page' }, el('h1', null, t('navUsers')),
      el('section', { class: 'card' },
        el('div', { class: 'toolbar' }, add, el('label', { for: 'users-search' }, t('usersSearch')), search),
        empty, usersTable),
      editor);
  },
};

function userForm(app, user, list, afterSave) {
  const n = Number(user.UI);
  const cf1 = list.CF1 ?? '1', cf2 = list.CF2 ?? '1';
  const pinLength = Number(list.SystemPINlength || 4);
  const photo = el('div', { class: 'photo' });
  let newPhoto = null;
  let removePhoto = false;
  const showPhoto = () => {
    photo.replaceChildren();
    if (newPhoto) photo.append(el('img', { src: URL.createObjectURL(new Blob([newPhoto], { type: 'image/jpeg' })), alt: t('userPhoto') }));
    else if (user.Ph && user.Ph !== '0' && !removePhoto) photo.append(el('img', { src: `Users/${n}.jpg?v=${user.Ph}`, alt: t('userPhoto') }));
    else photo.append(el('img', { src: 'Images/user.svg', alt: '' }));
  };
  showPhoto();
  const photoInput = el('input', { type: 'file', id: 'user-photo', accept: 'image/*', onchange: async () => {
    const file = photoInput.files && photoInput.files[0];
    if (file) { newPhoto = await photoJpeg(file); removePhoto = false; showPhoto(); }
  } });
  const doorSchedules = [1, 2, 3, 4].map((d) => field({ key: 'UDS' + d, type: 'select', options: choices(app, 'schedule'),
    label: `${t('userSchedule')} ${app.componentName('Door', d - 1)}` }, user['UDS' + d]));
  const rights = [1, 2, 3, 4].map((d) => el('div', { class: 'pair' },
    field({ key: 'ARM' + d, type: 'flag', label: `${t('userArm')}: ${app.componentName('Door', d - 1)}` }, user['ARM' + d]),
    field({ key: 'DRM' + d, type: 'flag', label: `${t('userDisarm')}: ${app.componentName('Door', d - 1)}` }, user['DRM' + d])));
  const statusChoices = [[0, t('userValid')], [1, t('userInvalid')], [2, t('userLost')]];
  const dates = user.CSt !== undefined ? field({ key: 'CSt', type: 'readonly', label: t('userDates') },
    [t('userValid'), t('userNotYet'), t('userExpired')][Number(user.CSt)] || '') : null;
  const form = savingForm('user-form', [
    el('h2', null, user.isNew ? t('usersAdd') : `${t('navUsers')} ${n + 1}`),
    el('div', { class: 'columns' },
      fieldset(t('navUsers'),
        field({ key: 'UN', label: t('name'), maxlength: 32 }, user.UN),
        field({ key: 'CN1', label: t('userCard1'), hint: cardHint(cf1) }, user.CN1),
        field({ key: 'CN2', label: t('userCard2'), hint: cardHint(cf2) }, user.CN2),
        field({ key: 'PIN', label: t('userPIN'), hint: '0'.repeat(pinLength) }, user.PIN),
        field({ key: 'CI', type: 'select', label: t('userStatus'), options: statusChoices }, user.CI), dates),
      fieldset(t('userPhoto'), photo, el('div', { class: 'row' }, el('label', { for: 'user-photo' }, t('userPhoto')), photoInput),
        el('button', { type: 'button', onclick: () => { newPhoto = null; removePhoto = true; showPhoto(); } }, t('userPhotoRemove')))),
    fieldset(t('userStart') + ' / ' + t('userEnd'),
      field({ key: 'C1D', type: 'date', label: t('userStart') }, user.C1D),
      field({ key: 'C0D', type: 'date', label: t('userEnd') }, user.C0D),
      field({ key: 'C0H', type: 'number', label: t('userEndHour'), max: 63 }, user.C0H)),
    fieldset(t('navDoors'), ...doorSchedules, ...rights),
    fieldset(t('adminCards'),
      field({ key: 'CSu', type: 'flag', label: t('userTraced') }, user.CSu),
      field({ key: 'EAT', type: 'flag', label: t('userExtended') }, user.EAT),
      field({ key: 'WPN', type: 'flag', label: t('userWaitPin') }, user.WPN),
      field({ key: 'MSw', type: 'flag', label: t('userMultiSwipe') }, user.MSw),
      field({ key: 'EUR', type: 'flag', label: t('userLimit') }, user.EUR),
      field({ key: 'MCU', type: 'number', label: t('userMaxUses') }, user.MCU ?? '0'),
      field({ key: 'CCO', type: 'readonly', label: t('userUses') }, user.CCO ?? '0'),
      field({ key: 'RT0', type: 'flag', label: t('userResetUses') }, '0')),
  ], async (values) => {
    if (!values.CN1 && !values.CN2) return t('userNeedsCard');
    if (values.PIN && values.PIN.length !== pinLength) return t('userPinLength') + pinLength;
    for (const other of list.List || []) {
      if (Number(other.UI) === n) continue;
      for (const c of [values.CN1, values.CN2]) {
        if (c && (c === other.CN1 || c === other.CN2)) return t('userCardUsed') + other.UN;
      }
      if (values.PIN && list.AllowPinDuplication === '0' && other.PIN === values.PIN) return t('userPinUsed');
    }
    let ph = user.Ph || '0';
    if (newPhoto) {
      if (!(await upload('/NandDisk/HTML/Users/', `${n}.jpg`, newPhoto))) return t('failed');
      ph = isoStamp();
    } else if (removePhoto) ph = '0';
    const request = { FunctionCall: 'WebSaveUser', UI: String(n), DeleteAddCard: '1', ...values, Ph: ph };
    const answer = await app.link.request(request);
    if (!ok(answer)) return false;
    user.Ph = ph === '0' ? '0' : '1';
    user.isNew = false;
    afterSave();
    return true;
  });
  if (!user.isNew) {
    form.querySelector('.actions').append(el('button', { type: 'button', id: 'user-delete', class: 'danger', onclick: async () => {
      if (!confirm(t('confirmDeleteUser'))) return;
      const answer = await app.link.request({ FunctionCall: 'WebSaveUser', UI: String(n), DeleteAddCard: '0', CN1: user.CN1,
        CN2: user.CN2, UN: user.UN });
      if (ok(answer)) { form.remove(); afterSave(); }
    } }, t('delete')));
  }
  return form;
}

// ---------------------------------------------------------------- schedules
const schedulesPage = {
  id: 'schedules', title: 'navSchedules', current: 0,
  async render(app) {
    const n = schedulesPage.current;
    const answer = await app.link.request({ FunctionCall: 'WebGetSchedule', ComponentNumber: String(n) });
    if (answer.Result === 'Error') return el('p', { class: 'message error' }, t('saveFailed'));
    const days = t('days');
    const rows = [];
    for (let k = 1; k <= 5; k++) {
      const cells = [el('th', { scope: 'row' }, String(k)),
        el('td', null, timeCell(`I1-${k}`, answer[`I1-${k}`], `${t('schedStart')} ${k}`)),
        el('td', null, timeCell(`I0-${k}`, answer[`I0-${k}`], `${t('schedEnd')} ${k}`))];
      for (let d = 0; d < 8; d++) {
        const key = `${d}-${k}`;
        const box = el('input', { type: 'checkbox', 'data-key': key, 'data-type': 'flag',
          'aria-label': `${d < 7 ? days[d] : t('schedHoliday')} ${k}` });
        box.checked = answer[key] === '1';
        cells.push(el('td', { class: 'center' }, box));
      }
      rows.push(el('tr', null, cells));
    }
    const name = field({ key: 'ComponentName', label: t('name'), maxlength: 32 }, app.componentName('Schedule', n + 1));
    const form = savingForm('schedule-form', [name,
      table([t('schedInterval'), t('schedStart'), t('schedEnd'), ...days, t('schedHoliday')], rows, { stack: false })],
    async (values) => {
      const newName = values.ComponentName;
      delete values.ComponentName;
      const saved = await app.link.request(asSave(answer, 'WebSaveSchedule', values));
      if (!ok(saved)) return false;
      if (newName !== app.componentName('Schedule', n + 1)) {
        if (!(await saveName(app, 'Schedule', n, newName))) return false;
        await app.loadComponents();
      }
      return true;
    });
    const select = el('select', { id: 'pick-schedule', onchange: () => { schedulesPage.current = Number(select.value); app.route(); } });
    for (let i = 0; i < 20; i++) {
      const o = el('option', { value: String(i) }, `${i + 1} - ${app.componentName('Schedule', i + 1)}`);
      if (i === n) o.selected = true;
      select.append(o);
    }
    return el('div', { class: 'page' }, el('h1', null, t('navSchedules')),
      el('div', { class: 'row picker' }, el('label', { for: 'pick-schedule' }, t('navSchedules')), select), form);
  },
};

function timeCell(key, value, aria) {
  return el('input', { 'data-key': key, value: value || '00:00', class: 'short', pattern: '\\d{1,2}:\\d{2}', 'aria-label': aria,
    inputmode: 'numeric' });
}

// ---------------------------------------------------------------- holidays
const holidaysPage = {
  id: 'holidays', title: 'navHolidays',
  async render(app) {
    const list = await app.link.request({ FunctionCall: 'WebGetHolidayList' });
    const editor = el('div');
    const edit = async (n, fresh) => {
      let h = fresh ? { HI: String(n), Des: '', Bank: '1', YMD: nowTexts().date, Recuring: '0' }
        : await app.link.request({ FunctionCall: 'WebGetHoliday', ComponentNumber: String(n) });
      if (h.Result === 'Error') return;
      const form = savingForm('holiday-form', [el('h2', null, fresh ? t('holNew') : h.Des),
        field({ key: 'Des', label: t('holDescription'), maxlength: 32 }, h.Des),
        field({ key: 'YMD', type: 'date', label: t('holDate') }, h.YMD),
        field({ key: 'Bank', type: 'select', label: t('holBank'), options: [1, 2, 3, 4, 5, 6, 7, 8].map((b) => [b, String(b)]) },
          h.Bank === '0' ? '1' : h.Bank),
        field({ key: 'Recuring', type: 'flag', label: t('holRecurring') }, h.Recuring)], async (values) => {
        const answer = await app.link.request({ FunctionCall: 'WebSaveHoliday', HI: String(n), ...values });
        if (ok(answer)) setTimeout(() => app.route(), 800);
        return ok(answer);
      });
      if (!fresh) form.querySelector('.actions').append(el('button', { type: 'button', class: 'danger', onclick: async () => {
        const answer = await app.link.request({ FunctionCall: 'WebSaveHoliday', HI: String(n), Bank: '0' });
        if (ok(answer)) app.route();
      } }, t('delete')));
      editor.replaceChildren(form);
    };
    const rows = (list.List || []).map((h) => el('tr', null,
      el('td', null, el('a', { href: '#holidays', onclick: (e) => { e.preventDefault(); edit(Number(h.HI)); } }, h.Des || '-')),
      el('td', null, h.YMD), el('td', null, h.Recuring === '1' ? t('yes') : t('no'))));
    const add = el('button', { type: 'button', class: 'primary', onclick: async () => {
      const index = await app.link.operation('GetHolidayIndex');
      if (index.HI === undefined) return app.toast(t('noFreeSlot'));
      edit(Number(index.HI), true);
    } }, t('holNew'));
    return el('div', { class: 'page' }, el('h1', null, t('navHolidays')),
      el('section', { class: 'card' }, el('div', { class: 'toolbar' }, add),
        table([t('holDescription'), t('holDate'), t('holRecurring')], rows)), editor);
  },
};

// ---------------------------------------------------------------- actions
const DoorActions = [1, 2, 3, 6, 7];
const actionsPage = {
  id: 'actions', title: 'navActions',
  async render(app) {
    const text = await app.link.encryptedFile('Actions.json');
    let list = [];
    try { if (text) list = JSON.parse(text).List || []; } catch (e) { list = []; }
    const editor = el('div');
    app.popupListeners.add((p) => { if (p.refreshActions) app.route(); });
    const swipe = (app.components.MultiswipeOptions && app.components.MultiswipeOptions.List) || [];
    const edit = async (n, fresh) => {
      const d = nowTexts();
      let a = fresh ? { AI: String(n), Act: '2', Com: '0', Del: '00:00:05', Dat: d.date, Tim: d.time.slice(0, 5), RTy: '0',
        RCn: '0', Des: '' } : await app.link.request({ FunctionCall: 'WebGetAction', ComponentNumber: String(n) });
      if (a.Result === 'Error') return;
      const target = el('div');
      const typeField = field({ key: 'Act', type: 'select', label: t('actType'),
        options: swipe.slice(1).map((s, i) => [i, s]) }, a.Act);
      const drawTarget = () => {
        const type = Number(typeField.querySelector('select').value) + 1;
        const kind = DoorActions.includes(type) ? 'door' : 'relay';
        target.replaceChildren(field({ key: 'Com', type: 'select', label: t('actTarget'),
          options: choices(app, kind).slice(1).map(([i, s]) => [i - 1, s]) }, a.Com));
      };
      typeField.querySelector('select').addEventListener('change', drawTarget);
      drawTarget();
      const form = savingForm('action-form', [el('h2', null, fresh ? t('actNew') : a.Des),
        field({ key: 'Des', label: t('holDescription'), maxlength: 32 }, a.Des), typeField, target,
        field({ key: 'Del', type: 'time', label: t('actDelay') }, a.Del || '00:00:00'),
        field({ key: 'Dat', type: 'date', label: t('actDate') }, a.Dat),
        field({ key: 'Tim', label: t('actTime'), hint: 'hh:mm' }, a.Tim),
        field({ key: 'RTy', type: 'select', label: t('actRepeat'), options: [[0, t('actOnce')], [1, t('actDaily')],
          [2, t('actWeekly')], [3, t('actMonthly')], [4, t('actYearly')]] }, a.RTy || '0'),
        field({ key: 'RCn', type: 'number', label: t('actCount') }, a.RCn || '0')], async (values) => {
        const answer = await app.link.request({ FunctionCall: 'WebSaveAction', AI: String(n), DeleteAddAction: '1', ...values });
        if (ok(answer)) setTimeout(() => app.route(), 1500);
        return ok(answer);
      });
      if (!fresh) form.querySelector('.actions').append(el('button', { type: 'button', class: 'danger', onclick: async () => {
        const answer = await app.link.request({ FunctionCall: 'WebSaveAction', AI: String(n), DeleteAddAction: '0' });
        if (ok(answer)) setTimeout(() => app.route(), 1500);
      } }, t('delete')));
      editor.replaceChildren(form);
    };
    const rows = list.map((a) => el('tr', null,
      el('td', null, el('a', { href: '#actions', onclick: (e) => { e.preventDefault(); edit(Number(a.AI)); } }, a.Des || '-')),
      el('td', null, a.Dat), el('td', null, a.Tim), el('td', null, a.RCn)));
    const add = el('button', { type: 'button', class: 'primary', onclick: async () => {
      const index = await app.link.operation('GetActionIndex');
      if (index.AI === undefined) return app.toast(t('noFreeSlot'));
      edit(Number(index.AI), true);
    } }, t('actNew'));
    return el('div', { class: 'page' }, el('h1', null, t('navActions')),
      el('section', { class: 'card' }, el('div', { class: 'toolbar' }, add),
        rows.length ? table([t('holDescription'), t('actDate'), t('actTime'), t('actCount')], rows)
          : el('p', { class: 'message' }, t('actNone'))), editor);
  },
};

// ---------------------------------------------------------------- controller
const controllerPage = {
  id: 'controller', title: 'navController', installer: true,
  async render(app) {
    const answer = await app.link.request({ FunctionCall: 'WebGetController' });
    if (answer.Result === 'Error') return el('p', { class: 'message error' }, t('saveFailed'));
    const name = field({ key: 'ComponentName', label: t('adminControllerName'), maxlength: 32 }, app.componentName('Controller', 0));
    const form = savingForm('controller-form', [
      fieldset(t('ctrlDrivers'), field(spec(app, 'DriverType1', 'driver'), answer.DriverType1),
        field(spec(app, 'DriverType2', 'driver'), answer.DriverType2)),
      fieldset(t('ctrlRelays'), ...['CONTROLLER_RELAY_TAMPER_SWITCH_IN_ALARM', 'CONTROLLER_RELAY_AC_FAILURE',
        'CONTROLLER_RELAY_LOCK_POWER_FAILURE'].map((k) => field(spec(app, k, 'relay'), answer[k]))),
      fieldset(t('ctrlModules'), ...[1, 2, 3, 4].map((i) => field({ key: 'SmartcardReaderSerial' + i, maxlength: 8 },
        answer['SmartcardReaderSerial' + i]))),
      fieldset(t('ctrlBus'), name, field({ key: 'ModulesLoopSpeed', type: 'number', max: 65535 }, answer.ModulesLoopSpeed)),
    ], async (values) => {
      const newName = values.ComponentName;
      delete values.ComponentName;
      const saved = await app.link.request(asSave(answer, 'WebSaveController', values));
      if (!ok(saved)) return false;
      if (newName !== app.componentName('Controller', 0) && !(await saveName(app, 'Controller', 0, newName))) return false;
      await app.loadComponents();
      Object.assign(answer, values);
      return true;
    });
    // A new driver file is uploaded into the drivers folder and chosen
    // for reader driver 1 by its file name.
    const fileInput = el('input', { type: 'file', id: 'driver-file', accept: '.DRV,.drv' });
    const bar = progressBar();
    const note = el('p', { class: 'message', role: 'status', id: 'driver-note' });
    const slot = el('select', { id: 'driver-slot' }, el('option', { value: '1' }, label('DriverType1')),
      el('option', { value: '2' }, label('DriverType2')));
    const send = el('button', { type: 'button', id: 'driver-upload', onclick: async () => {
      const file = await readFile(fileInput);
      if (!file) return;
      const fileName = file.name.replace(/\.drv$/i, '').replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 28) + '.DRV';
      if (file.data.length !== 242) { message(note, t('failed'), 'error'); return; }
      const done = await upload('/RamDisk/HTML/Drivers/', fileName, file.data, (f) => bar.set(f));
      if (!done) { message(note, t('failed'), 'error'); return; }
      const fresh = await app.link.request({ FunctionCall: 'WebGetController' });
      const request = asSave(fresh, 'WebSaveController', { ['DriverType' + slot.value]: fileName });
      const saved = await app.link.request(request);
      await app.loadComponents();
      if (!ok(saved)) { message(note, t('failed'), 'error'); return; }
      // Drawn again with the new driver among the choices.
      app.flash = t('done');
      app.route();
    } }, t('upload'));
    if (app.flash) { message(note, app.flash, 'ok'); app.flash = ''; }
    return el('div', { class: 'page' }, el('h1', null, t('navController')), form,
      el('section', { class: 'card' }, el('h2', null, t('ctrlUploadDriver')),
        el('div', { class: 'row' }, el('label', { for: 'driver-file' }, t('uploadFile')), fileInput),
        el('div', { class: 'row' }, el('label', { for: 'driver-slot' }, t('ctrlDrivers')), slot), send, bar.node, note));
  },
};

// ---------------------------------------------------------------- main
const mainPage = {
  id: 'main', title: 'navMain',
  async render(app) {
    const answer = await app.link.request({ FunctionCall: 'WebGetMain' });
    const ro = (k) => field({ key: k, type: 'readonly' }, answer[k]);
    const form = savingForm('main-form', [
      fieldset(t('mainIdentity'), ro('HWType'), ro('SerialNumber'), ro('MAC1'), ro('PCBRevision'), ro('ApplicationFirmwareVersion'),
        field({ key: 'WebMode', type: 'readonly' }, answer.WebMode === '1' ? t('yes') : t('no'))),
      fieldset(t('mainNetwork'), field({ key: 'DHCP1', type: 'flag' }, answer.DHCP1), field({ key: 'IP1' }, answer.IP1),
        field({ key: 'MASK1' }, answer.MASK1), field({ key: 'ROUT1' }, answer.ROUT1), field({ key: 'DNS1' }, answer.DNS1),
        el('p', { class: 'note' }, t('mainRestartNote'))),
      fieldset(t('mainHost'), field({ key: 'CorvaneIp' }, answer.CorvaneIp), field({ key: 'CorvaneDomain' }, answer.CorvaneDomain),
        answer.DomainResolution !== undefined ? ro('DomainResolution') : null,
        field({ key: 'Protocol1', type: 'flag' }, answer.Protocol1), field({ key: 'Port1', type: 'number', max: 65535 }, answer.Port1)),
    ], async (values) => {
      const saved = await app.link.request({ ...values, SerialNumber: answer.SerialNumber, FunctionCall: 'WebSaveMain' });
      return ok(saved);
    });
    return el('div', { class: 'page' }, el('h1', null, t('navMain')), form);
  },
};

// ---------------------------------------------------------------- administration
const adminPage = {
  id: 'admin', title: 'navAdmin',
  async render(app) {
    const answer = await app.link.request({ FunctionCall: 'WebGetAdmin' });
    if (answer.Result === 'Error') return el('p', { class: 'message error' }, t('saveFailed'));
    const installer = app.link.level === 'Installer';
    const cardForms = Array.from({ length: 22 }, (_, i) => [i, cardFormName(i)]);
    const ro = (k) => field({ key: k, type: 'readonly' }, answer[k]);
    const form = savingForm('admin-form', [
      fieldset(t('adminSite'),
        field({ key: 'SiteLanguage', type: 'select', label: t('adminLanguage'),
          options: [[0, 'English'], [1, 'Français'], [2, 'Español'], [3, 'Italiano']] }, answer.SiteLanguage),
        field({ key: 'SessionTimeout', type: 'number', label: t('adminSession'), min: 1, max: 255 }, answer.SessionTimeout),
        field({ key: 'DateFormat', type: 'select', label: t('adminDateFormat'), options: options(t('dateForms')) }, answer.DateFormat)),
      fieldset(t('adminLogins'),
        installer ? field({ key: 'InUser', label: t('adminInstaller') + ': ' + t('userName'), maxlength: 33 }, answer.InUser) : null,
        installer ? field({ key: 'InPassword', type: 'password', label: t('adminInstaller') + ': ' + t('adminNewPassword') }, '') : null,
        installer ? field({ key: 'InConfirmPassword', type: 'password', label: t('adminInstaller') + ': ' + t('adminConfirm') }, '') : null,
        field({ key: 'OpUser', label: t('adminOperator') + ': ' + t('userName'), maxlength: 33 }, answer.OpUser),
        field({ key: 'OpPassword', type: 'password', label: t('adminOperator') + ': ' + t('adminNewPassword') }, ''),
        field({ key: 'OpConfirmPassword', type: 'password', label: t('adminOperator') + ': ' + t('adminConfirm') }, '')),
      fieldset(t('adminCards'),
        field({ key: 'CF1', type: 'select', label: t('adminCF1'), options: cardForms }, answer.CF1),
        field({ key: 'CF2', type: 'select', label: t('adminCF2'), options: cardForms }, answer.CF2),
        field({ key: 'AllowPinDuplication', type: 'flag', label: t('adminPinDup') }, answer.AllowPinDuplication),
        field({ key: 'SystemPINlength', type: 'select', label: t('adminPinLength'), options: [[4, '4'], [5, '5'], [6, '6']] },
          answer.SystemPINlength)),
      fieldset(t('adminDst'),
        field({ key: 'UseDST', type: 'flag', label: t('adminUseDst') }, answer.UseDST),
        field({ key: 'DaylightSavingTimeZone', label: t('adminDstZone'), maxlength: 32 }, answer.DaylightSavingTimeZone),
        field({ key: 'DaylightSavingTimeDates', label: t('adminDstDates'), maxlength: 2000 }, answer.DaylightSavingTimeDates || '')),
      fieldset(t('adminInfo'), ro('ControllerDateTime'), ro('ApplicationFirmwareVersion'), ro('ImageVersion'), ro('SerialNumber')),
    ], async (values) => {
      if ((values.InPassword || '') !== (values.InConfirmPassword || '') || values.OpPassword !== values.OpConfirmPassword) {
        return t('adminMismatch');
      }
      const before = answer.SiteLanguage;
      const saved = await app.link.request(asSave(answer, 'WebSaveAdmin', values));
      if (!ok(saved)) return false;
      if (saved.Error) return saved.Error;
      Object.assign(answer, values);
      if (values.SiteLanguage !== before) {
        // The controller rewrote the site's language file and its texts.
        await app.loadSiteLanguage();
        await app.loadComponents();
        app.events = [];
        app.renderHeader();
        app.route();
      }
      return true;
    });
    return el('div', { class: 'page' }, el('h1', null, t('navAdmin')), form);
  },
};

// ---------------------------------------------------------------- backup and restore
const backupPage = {
  id: 'backup', title: 'navBackup',
  async render(app) {
    const note = el('p', { class: 'message', role: 'status', id: 'backup-note' });
    const link = el('p', { id: 'backup-link' });
    const start = el('button', { type: 'button', id: 'backup-start', class: 'primary', onclick: async () => {
      link.replaceChildren();
      const answer = await app.link.operation('BackupControllerDB');
      message(note, ok(answer) ? t('loading') : t('failed'), ok(answer) ? '' : 'error');
      if (ok(answer)) setTimeout(() => app.fetchPopup(), 300);
    } }, t('backupStart'));
    app.popupListeners.add((p) => {
      if (p.extra && p.extra !== 'Error' && /\.CFG$/i.test(p.extra)) {
        message(note, t('backupReady') + p.extra, 'ok');
        link.replaceChildren(el('a', { href: p.extra + '?t=' + Date.now(), download: p.extra, id: 'backup-download', class: 'button' },
          t('backupDownload')));
      } else if (p.text) {
        popups.append(el('li', null, p.text));
      }
    });
    const fileInput = el('input', { type: 'file', id: 'restore-file', accept: '.CFG,.cfg' });
    const bar = progressBar();
    const restoreNote = el('p', { class: 'message', role: 'status', id: 'restore-note' });
    const popups = el('ul', { class: 'popups', id: 'backup-messages', 'aria-live': 'polite' });
    const restore = el('button', { type: 'button', id: 'restore-start', onclick: async () => {
      const file = await readFile(fileInput);
      if (!file) return;
      const name = 'Restore.CFG';
      if (!(await upload('/RamDisk/HTML/', name, file.data, (f) => bar.set(f)))) { message(restoreNote, t('failed'), 'error'); return; }
      const info = await app.link.operation('GetBackupSerialNumber', name);
      if (!info.BSerialNumber) { message(restoreNote, t('restoreBad'), 'error'); return; }
      if (!confirm(t('restoreOf') + info.BSerialNumber + '\n' + t('restoreConfirm'))) return;
      const answer = await app.link.operation('RestoreControllerDB', name);
      message(restoreNote, ok(answer) ? t('restoreOf') + info.BSerialNumber : t('failed'), ok(answer) ? 'ok' : 'error');
      if (ok(answer)) setTimeout(() => app.fetchPopup(), 300);
    } }, t('restoreStart'));
    return el('div', { class: 'page' }, el('h1', null, t('navBackup')),
      el('section', { class: 'card' }, el('h2', null, t('backupTitle')), start, note, link),
      el('section', { class: 'card' }, el('h2', null, t('restoreTitle')),
        el('div', { class: 'row' }, el('label', { for: 'restore-file' }, t('uploadFile')), fileInput), restore, bar.node, restoreNote),
      popups);
  },
};

// ---------------------------------------------------------------- firmware and time
const firmwarePage = {
  id: 'firmware', title: 'navFirmware', installer: true,
  async render(app) {
    const admin = await app.link.request({ FunctionCall: 'WebGetAdmin' });
    const makeUpload = (id, operation, accept) => {
      const input = el('input', { type: 'file', id: id + '-file', accept });
      const bar = progressBar();
      const note = el('p', { class: 'message', role: 'status', id: id + '-note' });
      const button = el('button', { type: 'button', id: id + '-start', onclick: async () => {
        const file = await readFile(input);
        if (!file) return;
        const name = file.name.replace(/[^A-Za-z0-9_.-]/g, '_').replace(/\.\.+/g, '.').slice(0, 40) || 'upload.bin';
        message(note, t('uploading'));
        if (!(await upload('/RamDisk/HTML/', name, file.data, (f) => bar.set(f * 0.5)))) { message(note, t('failed'), 'error'); return; }
        const answer = await app.link.operation(operation, name);
        if (!ok(answer)) { bar.hide(); message(note, t('failed'), 'error'); return; }
        if (operation !== 'ReloadFirmware') { bar.set(1); message(note, t('done'), 'ok'); return; }
        // The controller saves its configuration, installs the image and
        // restarts; the page waits for it to answer again.
        message(note, t('firmwareWaiting'));
        let fraction = 0.5;
        const started = Date.now();
        const wait = async () => {
          fraction = Math.min(0.95, fraction + 0.01);
          bar.set(fraction);
          try {
            const ping = await app.link.plain({ FunctionCall: 'WebOperation', OperationType: 'Ping' });
            if (Date.now() - started > 5000 && ping.Result) {
              bar.set(1);
              app.showLogin(t('firmwareBack'), 'ok');
              return;
            }
          } catch (e) { /* still restarting */ }
          setTimeout(wait, 1000);
        };
        setTimeout(wait, 1000);
      } }, t('firmwareReload'));
      return [el('div', { class: 'row' }, el('label', { for: id + '-file' }, t('uploadFile')), input), button, bar.node, note];
    };
    const now = el('output', { id: 'time-now' }, admin.ControllerDateTime || app.controllerTime);
    const d = nowTexts();
    const timeForm = el('form', { class: 'card', id: 'time-form' }, el('h2', null, t('timeTitle')),
      el('div', { class: 'row' }, el('span', { class: 'label' }, t('timeNow')), now),
      field({ key: 'date', type: 'date', label: t('actDate') }, d.date),
      field({ key: 'time', type: 'time', label: t('actTime').replace('(hh:mm)', '(hh:mm:ss)') }, d.time),
      el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'primary' }, t('timeSet')),
        el('button', { type: 'button', onclick: () => {
          const n = nowTexts();
          timeForm.querySelector('[data-key=date]').value = n.date;
          timeForm.querySelector('[data-key=time]').value = n.time;
        } }, t('timeFromBrowser'))));
    const timeNote = el('p', { class: 'message', role: 'status' });
    timeForm.append(timeNote);
    timeForm.addEventListener('submit', async (e) => {
      e.preventDefault();
      const v = readForm(timeForm);
      const answer = await app.link.operation('SetControllerTime', 0, `${v.date}|${v.time}`);
      message(timeNote, ok(answer) ? t('done') : t('failed'), ok(answer) ? 'ok' : 'error');
      const fresh = await app.link.request({ FunctionCall: 'WebGetAdmin' });
      if (fresh.ControllerDateTime) now.textContent = fresh.ControllerDateTime;
    });
    const reset = (type) => async () => {
      if (!confirm(t('confirmReset'))) return;
      await app.link.operation(type);
      app.showLogin(t('firmwareWaiting'), 'ok');
    };
    return el('div', { class: 'page' }, el('h1', null, t('navFirmware')),
      el('section', { class: 'card' }, el('h2', null, t('firmwareTitle')),
        el('p', null, label('ApplicationFirmwareVersion') + ': ' + (admin.ApplicationFirmwareVersion || '')),
        ...makeUpload('firmware', 'ReloadFirmware', '')),
      el('section', { class: 'card' }, el('h2', null, t('moduleTitle')), ...makeUpload('module', 'ReloadModuleFirmware', '.MFW,.mfw')),
      timeForm,
      el('section', { class: 'card' }, el('h2', null, t('resetTitle')),
        el('button', { type: 'button', onclick: reset('SoftReset') }, t('softReset')),
        el('button', { type: 'button', class: 'danger', onclick: reset('HardReset') }, t('hardReset'))));
  },
};

export const Pages = [statusPage, eventsPage, usersPage, doorsPage, relaysPage, inputsPage, schedulesPage, holidaysPage,
  actionsPage, controllerPage, mainPage, adminPage, backupPage, firmwarePage];

