'use strict';

// The lesson player page. The application owns everything that is decided:
// which lesson plays, where it resumes, the media controls of the desktop
// and the window; this page draws the player and reports what the media
// element does.
(function () {
  const media = document.getElementById('media');
  const seek = document.getElementById('seek');
  const elapsed = document.getElementById('elapsed');
  const total = document.getElementById('total');
  const title = document.getElementById('title');
  const audioArt = document.getElementById('audio-art');
  const audioTitle = document.getElementById('audio-title');
  const notice = document.getElementById('notice');
  const playButton = document.getElementById('play');
  const muteButton = document.getElementById('mute');
  const volume = document.getElementById('volume');
  const speed = document.getElementById('speed');
  const body = document.body;

  const persianDigits = '۰۱۲۳۴۵۶۷۸۹';
  const toPersian = (text) => String(text).replace(/[0-9]/g, (d) => persianDigits[Number(d)]);
  const two = (n) => (n < 10 ? '0' : '') + n;
  function clock(seconds) {
    if (!isFinite(seconds) || seconds < 0) seconds = 0;
    const whole = Math.floor(seconds);
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    return toPersian(h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s));
  }

  let bridge = null;
  let key = '';
  let seeking = false;
  let noticeTimer = 0;
  let firstFrameFor = '';

  function showNotice(text, ms) {
    clearTimeout(noticeTimer);
    notice.textContent = text;
    notice.hidden = !text;
    if (text && ms) noticeTimer = setTimeout(() => { notice.hidden = true; }, ms);
  }

  // The played part of a slider, for its track's colour.
  const drawFill = (slider) => {
    const max = Number(slider.max) || 0;
    slider.style.setProperty('--fill', (max > 0 ? (Number(slider.value) / max) * 100 : 0) + '%');
  };

  function drawTime() {
    const duration = isFinite(media.duration) ? media.duration : 0;
    seek.max = String(duration);
    if (!seeking) seek.value = String(media.currentTime);
    drawFill(seek);
    elapsed.textContent = clock(media.currentTime);
    total.textContent = clock(duration);
    seek.setAttribute('aria-valuetext', clock(media.currentTime) + ' از ' + clock(duration));
  }

  function drawPlaying() {
    const playing = !media.paused && !media.ended;
    body.classList.toggle('playing', playing);
    playButton.setAttribute('aria-label', playing ? 'توقف' : 'پخش');
    playButton.title = playing ? 'توقف (فاصله)' : 'پخش (فاصله)';
  }

  function drawVolume() {
    body.classList.toggle('muted', media.muted || media.volume === 0);
    muteButton.setAttribute('aria-label', media.muted ? 'صدادار' : 'بی‌صدا');
    volume.value = String(media.muted ? 0 : media.volume);
    drawFill(volume);
  }

  function togglePlay() {
    if (!key) return;
    if (media.paused || media.ended) media.play().catch(() => {});
    else media.pause();
  }

  function skip(seconds) {
    if (!key || !isFinite(media.duration)) return;
    media.currentTime = Math.min(Math.max(0, media.currentTime + seconds), media.duration);
  }

  function setVolume(value) {
    media.volume = Math.min(1, Math.max(0, value));
    media.muted = media.volume === 0;
  }

  function watchFirstFrame() {
    const wanted = key;
    const report = () => {
      if (key === wanted && firstFrameFor !== wanted && bridge) {
        firstFrameFor = wanted;
        bridge.reportFirstFrame(wanted);
      }
    };
    if (body.classList.contains('audio') || !media.requestVideoFrameCallback) {
      media.addEventListener('playing', report, { once: true });
    } else {
      media.requestVideoFrameCallback(report);
    }
  }

  function applyTheme(json) {
    const theme = JSON.parse(json);
    const root = document.documentElement;
    root.classList.toggle('dark', !!theme.dark);
    for (const name of Object.keys(theme.colors || {})) root.style.setProperty('--' + name, theme.colors[name]);
  }

  function openLesson(json) {
    const lesson = JSON.parse(json);
    key = lesson.key;
    firstFrameFor = '';
    title.textContent = lesson.title;
    audioTitle.textContent = lesson.title;
    document.title = lesson.title;
    body.classList.toggle('audio', !!lesson.audioOnly);
    audioArt.hidden = !lesson.audioOnly;
    showNotice('', 0);
    media.playbackRate = Number(speed.value);
    media.defaultPlaybackRate = media.playbackRate;
    media.src = lesson.src;
    media.load();
    watchFirstFrame();
    drawTime();
    drawPlaying();
  }

  function run(action, value) {
    switch (action) {
      case 'play': if (media.paused) media.play().catch(() => {}); break;
      case 'pause': case 'stop': if (!media.paused) media.pause(); break;
      case 'seek': skip(value); break;
      case 'start':
        if (value > 0) {
          media.currentTime = value;
          showNotice('ادامه از ' + clock(value), 3000);
        }
        media.play().catch(() => {});
        break;
    }
  }

  media.addEventListener('loadedmetadata', () => {
    drawTime();
    if (bridge) bridge.metadataLoaded(key, media.duration);
  });
  media.addEventListener('timeupdate', () => {
    drawTime();
    if (bridge && key) bridge.reportPosition(key, media.currentTime);
  });
  media.addEventListener('seeked', () => {
    drawTime();
    if (bridge && key) bridge.reportPosition(key, media.currentTime);
  });
  media.addEventListener('durationchange', drawTime);
  media.addEventListener('play', () => { drawPlaying(); if (bridge) bridge.reportPlaying(key, true); });
  media.addEventListener('pause', () => {
    drawPlaying();
    if (bridge) { bridge.reportPosition(key, media.currentTime); bridge.reportPlaying(key, false); }
  });
  media.addEventListener('ended', () => { drawPlaying(); if (bridge) bridge.reportEnded(key); });
  media.addEventListener('volumechange', drawVolume);
  media.addEventListener('error', () => {
    if (bridge && key && media.error) bridge.reportFailure(key, media.error.code);
  });

  playButton.addEventListener('click', togglePlay);
  document.getElementById('back').addEventListener('click', () => skip(-10));
  document.getElementById('forward').addEventListener('click', () => skip(10));
  muteButton.addEventListener('click', () => {
    if (media.muted && media.volume === 0) media.volume = 1;
    media.muted = !media.muted;
  });
  volume.addEventListener('input', () => setVolume(Number(volume.value)));
  speed.addEventListener('change', () => {
    media.playbackRate = Number(speed.value);
    media.defaultPlaybackRate = media.playbackRate;
  });
  document.getElementById('fullscreen').addEventListener('click', () => { if (bridge) bridge.toggleFullScreen(); });
  seek.addEventListener('input', () => {
    seeking = true;
    elapsed.textContent = clock(Number(seek.value));
    drawFill(seek);
  });
  seek.addEventListener('change', () => {
    seeking = false;
    if (isFinite(media.duration)) media.currentTime = Number(seek.value);
  });
  media.addEventListener('click', togglePlay);

  // Keys by their place on the keyboard, so F and M work in a Persian layout too.
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const onField = event.target === speed;
    switch (event.code) {
      case 'Space':
        if (event.target.tagName === 'BUTTON') return;
        togglePlay(); break;
      case 'ArrowLeft': if (onField) return; skip(-10); break;
      case 'ArrowRight': if (onField) return; skip(10); break;
      case 'ArrowUp': if (onField) return; setVolume(media.volume + 0.1); break;
      case 'ArrowDown': if (onField) return; setVolume(media.volume - 0.1); break;
      case 'KeyF': if (bridge) bridge.toggleFullScreen(); break;
      case 'KeyM': media.muted = !media.muted; break;
      case 'Escape': if (bridge) bridge.escapePressed(); break;
      default: return;
    }
    event.preventDefault();
  });

  drawTime();
  drawVolume();
  drawPlaying();

  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.player;
    bridge.themeChanged.connect(applyTheme);
    bridge.lessonOpened.connect(openLesson);
    bridge.command.connect(run);
    bridge.fullScreenChanged.connect((on) => body.classList.toggle('fullscreen', on));
    bridge.pageReady();
  });
})();
