// The records the page reads from the back end, as the command contract
// defines them (camelCase as the commands send them).
export type * from "./api/contract.gen";
