// The default player's look, shared by the heads of the page and the 3D views' default skin.

/** The face, row by row, in the letters of DEFAULT_COLOURS. */
export const DEFAULT_FACE = ["HHHHHHHH", "HHHHHHHH", "HSSSSSSH", "SSSSSSSS", "SWESSEWS", "SSSNNSSS", "SSMMMMSS", "SSSSSSSS"];
/** Hair, skin, eye white, eye, nose, mouth; shirt, trousers, shoes. */
export const DEFAULT_COLOURS: Record<string, string> = { H: "#3b2a1c", S: "#c99670", W: "#f4f4f5", E: "#3f4da8", N: "#a8714f", M: "#6e3b2b", T: "#16a3a3", P: "#3b3f9e", B: "#55555c" };
