/** Tailwind CSS 3.4 configuration of app.css: utilities from the class names
 * in the view sources, colours and text sizes from dorvik-tokens.css. */

// The state tokens are hex colours, so an opacity such as "border-warn/30"
// mixes that share of the colour with transparency.
function stateColour(token) {
  return ({ opacityValue }) => {
    const share = Number(opacityValue);
    if (opacityValue === undefined || Number.isNaN(share) || share >= 1) return `var(${token})`;
    return `color-mix(in srgb, var(${token}) ${+(share * 100).toFixed(2)}%, transparent)`;
  };
}

module.exports = {
  content: {
    relative: true, // the globs are relative to this file, whatever the working directory
    files: [
      '../../views/**/*.cpp',
      '../../views/**/*.h',
      '!../../views/**/*_test.cpp',
      '../../views/*.js',
      '../*.js',
    ],
  },
  // Classes that pages put together at run time, so no source holds them whole.
  safelist: [
    'hidden',
    'animate-spin',
    { pattern: /^(text|bg|border)-(ok|warn|crit|info)$/ },
    { pattern: /^bg-(ok|warn|crit|info)-bg$/ },
    { pattern: /^ring-(ok|warn|crit|info)\/25$/ },
  ],
  theme: {
    extend: {
      colors: {
        accent: 'rgb(var(--accent-rgb) / <alpha-value>)',
        ok: stateColour('--ok'),
        warn: stateColour('--warn'),
        crit: stateColour('--crit'),
        info: stateColour('--info'),
        'ok-bg': 'var(--ok-bg)',
        'warn-bg': 'var(--warn-bg)',
        'crit-bg': 'var(--crit-bg)',
        'info-bg': 'var(--info-bg)',
      },
      fontFamily: {
        sans: ['var(--font)'],
        mono: ['var(--mono)'],
      },
      fontSize: {
        xs: ['var(--fs-xs)', { lineHeight: 'var(--lh-xs)' }],
        sm: ['var(--fs-sm)', { lineHeight: 'var(--lh-sm)' }],
        base: ['var(--fs-md)', { lineHeight: 'var(--lh-md)' }],
        lg: ['var(--fs-lg)', { lineHeight: 'var(--lh-lg)' }],
        '2xl': ['var(--fs-xl)', { lineHeight: 'var(--lh-xl)' }],
      },
      // The faint white surfaces of the dark theme.
      opacity: { 3: '0.03', 4: '0.04', 8: '0.08' },
    },
  },
  plugins: [],
};
