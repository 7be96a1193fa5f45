// The live view: one event stream from the board (/stream) keeps the panel, the
// time, the state and the console up to date; the controls POST to /control.
'use strict';

const $ = (id) => document.getElementById(id);
const kConsoleShown = 200000;  // characters kept on the page

let consoleEnd = 0;  // how much of the board's console the page has, in bytes
const frameTimes = [];
let sensorShown = null;  // the setting the sensor fields were last filled from

// The sensor fields follow the board's setting, whoever changed it (this page, another
// one, a script through the API), unless someone is typing in them.
function followSensor(sensor) {
  if (sensor === sensorShown) return;
  const reading = /^(-?[0-9.]+),([0-9.]+)$/.exec(sensor || '');
  const form = $('sensor-form');
  const typing = document.activeElement && document.activeElement.tagName === 'INPUT' &&
      form.contains(document.activeElement);
  if (!reading || typing) return;
  $('temperature').value = reading[1];
  $('humidity').value = reading[2];
  sensorShown = sensor;
}

function showState(state) {
  const status = $('status');
  status.textContent = state.status === 'failed' ? 'firmware failed' : 'running';
  status.className = 'status ' + state.status;
  $('time').textContent = state.seconds.toFixed(1) + ' s';
  $('sensor').textContent = state.sensor || '–';
  followSensor(state.sensor);
  $('pace').textContent = 'asked ' + state.pace + '×, reached ' +
      (state.pace_reached === null ? '–' : state.pace_reached.toFixed(2) + '×');
  $('resets').textContent = state.resets;
  $('power-cycles').textContent = state.power_cycles;
  const failure = $('failure');
  failure.hidden = !state.failure;
  failure.textContent = state.failure ? 'The board stopped: ' + state.failure : '';
}

function showFrame(frame) {
  $('panel').src = 'data:image/png;base64,' + frame.png;
  $('panel-text').textContent = frame.text;
  $('frame').textContent = frame.frame;
  const now = performance.now();
  frameTimes.push(now);
  while (frameTimes.length && frameTimes[0] < now - 1000) frameTimes.shift();
  $('fps').textContent = frameTimes.length;
}

// Byte offsets count UTF-8 bytes, as the board does.
const utf8Length = (text) => new TextEncoder().encode(text).length;

function showConsole(part) {
  const pre = $('console');
  const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  let text = part.text;
  if (part.from > consoleEnd) {
    pre.textContent += '\n[… older console text dropped …]\n';
  } else if (part.from < consoleEnd) {  // a reconnected stream starts over: skip what is shown
    const bytes = new TextEncoder().encode(text).slice(consoleEnd - part.from);
    text = new TextDecoder().decode(bytes);
  }
  consoleEnd = part.from + utf8Length(part.text);
  pre.textContent = (pre.textContent + text).slice(-kConsoleShown);
  if (atBottom) pre.scrollTop = pre.scrollHeight;
}

function connect() {
  const source = new EventSource('/stream');
  source.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  source.addEventListener('frame', (e) => showFrame(JSON.parse(e.data)));
  source.addEventListener('console', (e) => showConsole(JSON.parse(e.data)));
  source.onerror = () => {
    $('status').textContent = 'connection lost, trying again…';
    $('status').className = 'status lost';
  };
}

async function control(body, what) {
  const message = $('message');
  message.className = 'message';
  message.textContent = what + '…';
  try {
    const response = await fetch('/control', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error((await response.text()).trim());
    showState(await response.json());
    message.textContent = what + ': done';
  } catch (error) {
    message.className = 'message error';
    message.textContent = what + ': ' + error.message;
  }
}

function wireControls() {
  $('sensor-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const setting = $('temperature').value + ',' + $('humidity').value;
    control({sensor: setting}, 'sensor ' + setting);
  });
  for (const button of document.querySelectorAll('[data-sensor]')) {
    button.addEventListener('click', () => control({sensor: button.dataset.sensor}, 'sensor ' + button.dataset.sensor));
  }
  $('reset').addEventListener('click', () => control({reset: true}, 'reset'));
  $('off-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const seconds = Number($('off-seconds').value);
    control({power_off_seconds: seconds}, 'power off for ' + seconds + ' s');
  });
  $('battery-lost').addEventListener('click', () => control({battery_lost: true}, 'battery lost'));
}

wireControls();
connect();
